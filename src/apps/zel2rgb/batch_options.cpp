#include "apps/zel2rgb/batch_options.hpp"

#include <charconv>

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

batch_command refused(std::string message) {
    return {std::nullopt, std::move(message) + "\n"};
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
        if (arg == "--quiet") {
            options.quiet = true;
        } else if (arg == "-h" || arg == "--help") {
            options.help = true;
        } else if (arg == "--flat") {
            if (++at == args.size()) return refused("ERROR --flat needs the gain file's name");
            options.flat_field = args[at];
        } else if (arg == "--dark") {
            if (++at == args.size()) return refused("ERROR --dark needs the dark frame's name");
            options.dark = args[at];
        } else if (arg == "--depth") {
            if (++at == args.size()) return refused("ERROR --depth needs 8 or 16");
            const std::optional<sample_depth> depth = depth_of(args[at]);
            if (!depth) return refused("ERROR --depth needs 8 or 16, not " + std::string(args[at]));
            options.depth = *depth;
        } else if (arg == "--jobs") {
            const std::string range = "a number from 1 to " + std::to_string(max_jobs);
            if (++at == args.size()) return refused("ERROR --jobs needs " + range);
            options.jobs = jobs_of(args[at]);
            if (!options.jobs) {
                return refused("ERROR --jobs needs " + range + ", not " + std::string(args[at]));
            }
        } else if (arg.size() > 1 && arg.front() == '-') {
            return refused("ERROR unknown option " + std::string(arg));
        } else {
            break;
        }
    }
    options.frames.assign(args.begin() + static_cast<std::ptrdiff_t>(at), args.end());
    if (options.frames.empty() && !options.help) {
        return refused("ERROR no frames given: their names, or - to read them from standard input");
    }
    return {std::move(options), {}};
}

std::string_view name_of_line(std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
}

}  // namespace zel
