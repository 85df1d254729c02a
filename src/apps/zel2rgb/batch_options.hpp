// The command line of a batch: `zel2rgb --batch [--flat FILE] [--dark FILE] [--depth 8|16]
// [--jobs N] [--quiet] [--] FRAME...`, "-" among the frames for names read from standard input.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "output/quantise.hpp"

namespace zel {

inline constexpr std::string_view batch_option = "--batch";
inline constexpr std::string_view standard_input_name = "-";
// More would only take turns for the same cores; the bound keeps a typo from starting a million
// threads.
inline constexpr std::uint32_t max_jobs = 1024;

struct batch_options {
    std::optional<std::string> flat_field;     // --flat
    std::optional<std::string> dark;           // --dark
    sample_depth depth = sample_depth::eight;  // --depth
    std::optional<std::uint32_t> jobs;         // --jobs
    bool quiet = false;                        // --quiet
    bool help = false;                         // -h or --help
    std::vector<std::string> frames;           // as given, "-" included
};

struct batch_command {
    std::optional<batch_options> options;
    std::string error;  // the message, line end included, when the options are nullopt
};

// The arguments behind --batch. Options come before the first frame, in any order; "--" ends
// them, and so does the first argument that is not one.
batch_command parse_batch_command(std::span<const char* const> args);

// A name as a line of standard input gives it: a trailing '\r' is not part of it. Empty lines
// give an empty name, which is skipped.
std::string_view name_of_line(std::string_view line);

}  // namespace zel
