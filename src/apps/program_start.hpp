// What the programs' command lines share: exit statuses, the texts of their own beside the
// failures' (frame/failures.hpp), help and version, the start and end of the process.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "apps/failures.hpp"
#include "apps/option_table.hpp"
#include "frame/failures.hpp"
#include "frame/frame_read.hpp"

namespace zel {

// Statuses the environment sees; -1 for an input that cannot be used, which a shell sees as 255.
inline constexpr int status_success = 0;
inline constexpr int status_failure = 1;
inline constexpr int status_bad_input = -1;

// The programs' own messages, as printf formats, beside the failures' (frame/failures.hpp).
namespace message {
inline constexpr const char* dark_subtracted = "dark frame %s subtracted from every frame\n";
inline constexpr const char* done = "%s -> %s : Done!";
inline constexpr const char* up_to_date = "%s -> %s : up to date";
inline constexpr const char* not_directory = "ERROR %s is not a directory\n";
}  // namespace message

// What --version prints below the banner.
inline constexpr const char* licence_lines =
    "Copyright (c) 2026 The zel2rgb authors\n"
    "License MIT: <https://opensource.org/licenses/MIT>.\n"
    "This is free software: you are free to change and redistribute it.\n"
    "There is NO WARRANTY, to the extent permitted by law.\n";

// Where -h, --help and --version count as options: only as the only argument (the converter,
// for which anything else is a file name), or anywhere (the forms that take options, which
// answer them themselves).
enum class option_place { only_argument, anywhere };

// -h or --help prints `help` and --version the licence (the banner is out already); both end
// the run with status 0. nullopt for anything else.
std::optional<int> help_or_version(int argc, char** argv, const char* help, option_place place);

// How a calibration tool answers its command line before its work: the help, the licence, a
// usage error, or the usage line for one that names no output (or "-"), each with its status;
// nullopt to go on with the operands' first as the output.
std::optional<int> answer_command_line(const parsed_command& parsed, const char* help,
                                       const char* usage);

// `format` with its one %s replaced by `text`.
std::string formatted(const char* format, const std::string& text);

// A message of the forms that take options on standard error, once what standard output holds
// is out: a console that shows both keeps their order.
void print_error(std::string_view text);

// What a program says at its start and how its command line is answered before its own work.
struct program_start {
    const char* banner;  // its first line, followed by an empty one
    const char* help;    // for -h and --help where `place` is only_argument
    const char* usage;   // for a command line that names nothing to do
    option_place place;  // where -h, --help and --version count as options
};

// Every program's run from its start to its status: the process prepared, the banner, -h, --help
// and --version answered; then `body`, whose nullopt is a command line that names nothing to do
// (the usage line, status 1), with a running out of memory anywhere in it reported as such, and
// its status as finish_process leaves it.
int run_program(int argc, char** argv, const program_start& start,
                const std::function<std::optional<int>()>& body);

// What every program does first: the threads it starts later are fitted to the process's limits
// (fit_threads_to_limits), descriptors 0, 1 and 2 are opened on the null device where they
// are closed (so that no file opened later takes their numbers), a file-size limit makes a write
// fail (EFBIG) rather than end the process, and a little memory is put by so that running out of
// it can still be reported (the exception that says so needs some). False when not even that could
// be had: the run must end with the out-of-memory message before it allocates anything.
bool prepare_process();

// The status to end with: once standard output could not take every byte, or was closed when the
// run started, a success becomes a failure; a failing status stays as it is.
int finish_process(int status);

}  // namespace zel
