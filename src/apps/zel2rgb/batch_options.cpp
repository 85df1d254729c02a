#include "apps/zel2rgb/batch_options.hpp"

#include <charconv>
#include <cstdio>

#include "apps/cli.hpp"
#include "apps/zel2rgb/batch_lines.hpp"
#include "io/file_identity.hpp"

namespace zel {

namespace {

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
    return {std::nullopt, std::move(message) + "\n"};
}

// An option and its value, in either of the forms scripts write: "--flat FILE" or "--flat=FILE"
// (and "-j N" for --jobs).
struct option_word {
    std::string_view name;                  // the long name, "--jobs" for "-j" too
    std::optional<std::string_view> value;  // what followed '=' in the same argument
};

option_word option_word_of(std::string_view arg) {
    if (arg == "-j") return {"--jobs", std::nullopt};
    if (arg == "-0") return {"--null", std::nullopt};
    if (!arg.starts_with("--")) return {arg, std::nullopt};
    const std::size_t equals = arg.find('=');
    if (equals == std::string_view::npos) return {arg, std::nullopt};
    return {arg.substr(0, equals), arg.substr(equals + 1)};
}

// What the options of a batch and a watch refuse; "" when `arg` was taken. `at` moves past the
// value of an option that takes one.
std::string take_option(std::span<const char* const> args, std::size_t& at, command_kind kind,
                        batch_options& options) {
    const std::string_view arg = args[at];
    const option_word word = option_word_of(arg);
    // The value of an option that takes one: behind '=', else the next argument.
    const auto value = [&]() -> std::optional<std::string_view> {
        if (word.value) return word.value;
        if (++at == args.size()) return std::nullopt;
        return std::string_view{args[at]};
    };
    const auto unknown = [&] { return "ERROR unknown option " + std::string(arg); };
    const bool takes_value = word.name == "--flat" || word.name == "--dark" ||
                             word.name == "--depth" || word.name == "--compression" ||
                             word.name == "--jobs" || word.name == "--out" ||
                             word.name == "--match" || word.name == "--format";
    // "--quiet=yes" is no form of --quiet.
    if (word.value && !takes_value) return unknown();

    if (word.name == "--quiet") {
        options.quiet = true;
    } else if (word.name == "-h" || word.name == "--help") {
        options.help = true;
    } else if (word.name == "--null" && kind == command_kind::batch) {
        options.null_separated = true;
    } else if (word.name == "--update" && kind == command_kind::batch) {
        options.update = true;
    } else if (word.name == "--flat") {
        const std::optional<std::string_view> name = value();
        if (!name) return "ERROR --flat needs the gain file's name";
        options.flat_field = std::string(*name);
    } else if (word.name == "--dark") {
        const std::optional<std::string_view> name = value();
        if (!name) return "ERROR --dark needs the dark frame's name";
        options.dark = std::string(*name);
    } else if (word.name == "--out") {
        const std::optional<std::string_view> name = value();
        if (!name) return "ERROR --out needs the folder for the pictures";
        options.out = std::string(*name);
    } else if (word.name == "--match" && kind == command_kind::watch) {
        const std::optional<std::string_view> pattern = value();
        if (!pattern) return "ERROR --match needs a pattern of file names";
        options.match = std::string(*pattern);
    } else if (word.name == "--depth") {
        const std::optional<std::string_view> text = value();
        if (!text) return "ERROR --depth needs 8 or 16";
        const std::optional<sample_depth> depth = depth_of(*text);
        if (!depth) return "ERROR --depth needs 8 or 16, not " + std::string(*text);
        options.depth = *depth;
    } else if (word.name == "--compression") {
        const std::string levels = "fast, fastest, small or default";
        const std::optional<std::string_view> text = value();
        if (!text) return "ERROR --compression needs " + levels;
        const std::optional<png_compression> compression = compression_of(*text);
        if (!compression)
            return "ERROR --compression needs " + levels + ", not " + std::string(*text);
        options.compression = *compression;
    } else if (word.name == "--format") {
        const std::optional<std::string_view> text = value();
        if (!text) return "ERROR --format needs png, tiff or fits";
        const std::optional<picture_format> format = picture_format_of(*text);
        if (!format) return "ERROR --format needs png, tiff or fits, not " + std::string(*text);
        options.format = *format;
    } else if (word.name == "--jobs") {
        const std::string range = "a number from 1 to " + std::to_string(max_jobs);
        const std::optional<std::string_view> text = value();
        if (!text) return "ERROR --jobs needs " + range;
        options.jobs = jobs_of(*text);
        if (!options.jobs) return "ERROR --jobs needs " + range + ", not " + std::string(*text);
    } else {
        return unknown();
    }
    return {};
}

bool is_option(std::string_view arg) {
    return arg.size() > 1 && arg.front() == '-';
}

}  // namespace

batch_command parse_batch_command(std::span<const char* const> args) {
    batch_options options;
    std::size_t at = 0;
    for (; at < args.size(); ++at) {
        const std::string_view arg = args[at];
        if (arg == "--") {
            ++at;
            break;
        }
        if (!is_option(arg)) break;
        if (std::string error = take_option(args, at, command_kind::batch, options);
            !error.empty()) {
            return refused(std::move(error));
        }
    }
    options.frames.assign(args.begin() + static_cast<std::ptrdiff_t>(at), args.end());
    if (options.frames.empty() && !options.help) {
        return refused("ERROR no frames given: their names, or - to read them from standard input");
    }
    return {std::move(options), {}};
}

batch_command parse_watch_command(std::span<const char* const> args) {
    batch_options options;
    bool options_ended = false;
    for (std::size_t at = 0; at < args.size(); ++at) {
        const std::string_view arg = args[at];
        if (!options_ended && arg == "--") {
            options_ended = true;
            continue;
        }
        if (!options_ended && is_option(arg)) {
            if (std::string error = take_option(args, at, command_kind::watch, options);
                !error.empty()) {
                return refused(std::move(error));
            }
            continue;
        }
        if (options.watched) {
            return refused("ERROR --watch watches one folder, not also " + std::string(arg));
        }
        options.watched = std::string(arg);
    }
    if (!options.watched && !options.help)
        return refused("ERROR --watch needs the folder to watch");
    return {std::move(options), {}};
}

std::optional<int> answer_before_frames(const batch_command& command, const char* help) {
    if (!command.options) {
        std::fputs(line_of(command.error).c_str(), stdout);
        return status_bad_input;
    }
    const batch_options& options = *command.options;
    if (options.help) {
        std::puts(help);
        return status_success;
    }
    if (options.out && !is_directory(*options.out)) {
        std::printf(message::not_directory, escaped(*options.out).c_str());
        return status_bad_input;
    }
    return std::nullopt;
}

std::string_view name_of_line(std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
}

}  // namespace zel
