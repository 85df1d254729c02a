/*
 * Turns the arguments of a batch or a watch into a batch_command. Both parsers go through
 * taken_apart, which has the option table split the arguments, settles errors, help and version
 * first, and then hands each option to take_option. The operands left over become the batch's
 * frames or the watch's single folder. A command that comes back without options holds either an
 * error or the help or version flag, and answer_before_frames turns that into output and an exit
 * status.
 */
#include "apps/zel2rgb/batch_options.hpp"

#include <charconv>
#include <cstdio>

#include "apps/option_table.hpp"
#include "apps/program_start.hpp"
#include "apps/zel2rgb/result_lines.hpp"
#include "io/file_identity.hpp"

namespace zel {

namespace {

// The whole text has to be the number: "8x" stops before its end, while "", "+4" and "-1" fail in
// from_chars, which takes no sign for an unsigned type. 4294967296 fails there too, as out of
// range; 0 and 1025 parse but fall to the bounds.
std::optional<std::uint32_t> jobs_of(std::string_view text) {
    std::uint32_t jobs = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), jobs);
    if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    if (jobs < 1 || jobs > max_jobs) return std::nullopt;
    return jobs;
}

std::optional<sample_depth> depth_of(std::string_view text) {
    if (text == "8") return sample_depth::eight;
    if (text == "16") return sample_depth::sixteen;
    return std::nullopt;
}

std::optional<png_compression> compression_of(std::string_view text) {
    if (text == "default") return png_compression::standard;
    if (text == "fast") return png_compression::fast;
    if (text == "fastest") return png_compression::fastest;
    if (text == "small") return png_compression::small;
    return std::nullopt;
}

batch_command refused(std::string message) {
    return {std::nullopt, line_of(message)};
}

// What the value of an option refuses; "" when it was taken.
std::string take_option(const given_option& given, batch_options& options) {
    const std::string& value = given.value;
    switch (given.id) {
        case option_id::quiet:
            options.quiet = true;
            break;
        case option_id::null:
            options.null_separated = true;
            break;
        case option_id::update:
            options.update = true;
            break;
        case option_id::flat:
            options.flat_field = value;
            break;
        case option_id::dark:
            options.dark = value;
            break;
        case option_id::out:
            options.out = value;
            break;
        case option_id::match:
            options.match = value;
            break;
        case option_id::depth: {
            const std::optional<sample_depth> depth = depth_of(value);
            if (!depth) return "ERROR --depth needs 8 or 16, not " + value;
            options.depth = *depth;
            break;
        }
        case option_id::compression: {
            const std::optional<png_compression> compression = compression_of(value);
            if (!compression)
                return "ERROR --compression needs fast, fastest, small or default, not " + value;
            options.compression = *compression;
            break;
        }
        case option_id::format: {
            const std::optional<picture_format> format = picture_format_of(value);
            if (!format) return "ERROR --format needs png, tiff or fits, not " + value;
            options.format = *format;
            break;
        }
        case option_id::jobs:
            // Stored before it is checked: a refused value leaves nullopt here, but taken_apart
            // then drops these options altogether.
            options.jobs = jobs_of(value);
            if (!options.jobs)
                return "ERROR --jobs needs a number from 1 to " + std::to_string(max_jobs) +
                       ", not " + value;
            break;
        // Help and version need no case, since taken_apart returns on them before any option is
        // taken.
        default:
            break;
    }
    return {};
}

// The options of either form taken; nullopt in `options` with the reason otherwise.
batch_command taken_apart(command_form form, std::span<const char* const> args,
                          std::vector<std::string>& operands) {
    parsed_command parsed = parse_command(form, args);
    // A command line that does not parse is refused even when it also asks for help.
    if (!parsed.error.empty()) return {std::nullopt, std::move(parsed.error)};
    // Help goes before version, and both before the values are looked at: --help with --depth 9
    // still gives the help.
    if (parsed.wants(option_id::help)) return {std::nullopt, {}, true};
    if (parsed.wants(option_id::version)) return {std::nullopt, {}, false, true};
    batch_options options;
    // A later option overwrites an earlier one, so --depth 8 --depth 16 ends at sixteen; the first
    // refused value ends the loop.
    for (const given_option& given : parsed.options) {
        if (std::string error = take_option(given, options); !error.empty())
            return refused(std::move(error));
    }
    // Written on success alone, so callers test the options before they look at the operands.
    operands = std::move(parsed.operands);
    return {std::move(options), {}};
}

}  // namespace

batch_command parse_batch_command(std::span<const char* const> args) {
    std::vector<std::string> frames;
    batch_command command = taken_apart(command_form::batch, args, frames);
    // Must come before the check for frames, or --batch --help would be refused for having none.
    if (!command.options) return command;
    if (frames.empty()) {
        return refused("ERROR no frames given: their names, or - to read them from standard input");
    }
    command.options->frames = std::move(frames);
    return command;
}

batch_command parse_watch_command(std::span<const char* const> args) {
    std::vector<std::string> folders;
    batch_command command = taken_apart(command_form::watch, args, folders);
    if (!command.options) return command;
    if (folders.empty()) return refused("ERROR --watch needs the folder to watch");
    if (folders.size() > 1) {
        return refused("ERROR --watch watches one folder, not also " + folders[1]);
    }
    command.options->watched = std::move(folders.front());
    return command;
}

// Help and version come without options and with an empty error, so they have to be tested before
// the missing options are taken for a usage error.
std::optional<int> answer_before_frames(const batch_command& command, const char* help) {
    if (command.help) {
        std::puts(help);
        return status_success;
    }
    if (command.version) {
        std::fputs(licence_lines, stdout);
        return status_success;
    }
    if (!command.options) {
        print_error(command.error);
        return status_usage;
    }
    const batch_options& options = *command.options;
    if (options.out && !is_directory(*options.out)) {
        print_error(formatted(message::not_directory, escaped(*options.out)));
        return status_usage;
    }
    return std::nullopt;
}

std::string_view name_of_line(std::string_view line) {
    // One '\r' goes at most: "a.raw\r" gives "a.raw" and "\r" alone an empty name. The result
    // views the caller's bytes, which must outlive it.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
}

}  // namespace zel
