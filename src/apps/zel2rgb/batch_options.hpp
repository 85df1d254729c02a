// The command lines of a batch, `zel2rgb --batch [OPTION]... FRAME...` ("-" among the frames for
// names read from standard input), and of a watch, `zel2rgb --watch DIR [OPTION]...`, taken apart
// by the option table (apps/option_table.hpp) as GNU tools take theirs.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "output/picture_format.hpp"
#include "output/png_writer.hpp"
#include "output/quantise.hpp"

namespace zel {

inline constexpr std::string_view batch_option = "--batch";
inline constexpr std::string_view watch_option = "--watch";
inline constexpr std::string_view standard_input_name = "-";
// The frames a watch takes when --match does not say.
inline constexpr std::string_view default_match = "*.raw";
// More would only take turns for the same cores; the bound keeps a typo from starting a million
// threads.
inline constexpr std::uint32_t max_jobs = 1024;

struct batch_options {
    std::optional<std::string> flat_field;     // --flat
    std::optional<std::string> dark;           // --dark
    sample_depth depth = sample_depth::eight;  // --depth
    std::optional<std::uint32_t> jobs;         // --jobs
    bool quiet = false;                        // --quiet
    std::optional<std::string> out;            // --out: the folder for the pictures
    bool null_separated = false;               // -0, --null: names on standard input end by NUL
    bool update = false;                       // --update, of a batch: current pictures stay
    std::string match{default_match};          // --match, of a watch
    std::optional<std::string> watched;        // the folder of a watch
    std::vector<std::string> frames;           // of a batch, as given, "-" included

    png_compression compression = png_compression::standard;  // --compression
    picture_format format = picture_format::png;              // --format
};

struct batch_command {
    std::optional<batch_options> options;
    std::string error;  // the usage error's lines when the options are nullopt and neither of:
    bool help = false;
    bool version = false;
};

// The arguments behind --batch: options and frames in any order, "--" ending the options.
batch_command parse_batch_command(std::span<const char* const> args);

// The arguments behind --watch: one folder, and options before or after it.
batch_command parse_watch_command(std::span<const char* const> args);

// What a batch or a watch answers before it looks at any frame: the help, the version, the
// refusal of its command line or of an --out that is no directory (a typo must not scatter
// pictures), printed; the status to end with, nullopt to go on.
std::optional<int> answer_before_frames(const batch_command& command, const char* help);

// A name as a line of standard input gives it: a trailing '\r' is not part of it. Empty lines
// give an empty name, which is skipped.
std::string_view name_of_line(std::string_view line);

}  // namespace zel
