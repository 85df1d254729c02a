// What the converter's and the calibration tool's command lines share: exit statuses, the
// message texts, help and version, reading a frame file, the start and end of the process.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "apps/failures.hpp"
#include "apps/option_table.hpp"
#include "io/file_time.hpp"
#include "io/gain_file.hpp"
#include "io/read_file.hpp"

namespace zel {

// Statuses the environment sees; -1 for an input that cannot be used, which a shell sees as 255.
inline constexpr int status_success = 0;
inline constexpr int status_failure = 1;
inline constexpr int status_bad_input = -1;

// The messages, as printf formats. Only the ones that say so end with a line end, so that the
// converter's messages run on into each other as they always have.
namespace message {
inline constexpr const char* opening = "ERROR opening %s\n";
inline constexpr const char* short_frame = "ERROR reading %s: %llu bytes, a frame needs %zu\n";
inline constexpr const char* short_flat_field =
    "ERROR reading %s: %llu bytes, a flatfield needs %zu\n";
inline constexpr const char* unreadable = "ERROR reading %s: %s\n";
inline constexpr const char* not_regular = "not a regular file";
inline constexpr const char* flat_field_missing = "%s flatfield not found";
inline constexpr const char* wrong_size_dark =
    "ERROR reading %s: %llu bytes, a dark frame needs exactly %zu\n";
inline constexpr const char* dark_subtracted = "dark frame %s subtracted from every frame\n";
inline constexpr const char* output_unavailable = "Error opening %s for output";
inline constexpr const char* writing = "Error writing %s: %s\n";
inline constexpr const char* out_of_memory = "ERROR out of memory\n";
inline constexpr const char* png_write_struct = "An internal error #1 occured.";
inline constexpr const char* png_info_struct = "An internal error #2 occured.";
inline constexpr const char* done = "%s -> %s : Done!";
inline constexpr const char* up_to_date = "%s -> %s : up to date";
inline constexpr const char* png_frame = "ERROR %s is a PNG picture, not a raw frame\n";
inline constexpr const char* not_directory = "ERROR %s is not a directory\n";
inline constexpr const char* not_png_output = "ERROR %s exists and is not a PNG file\n";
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

// A frame file read as every program reads one: at most `bytes.size()` (raw_frame_bytes) of it.
struct frame_read {
    std::size_t bytes = 0;           // read into the buffer
    std::optional<failure> refused;  // frame_unopened, frame_unreadable, frame_is_picture or
                                     // frame_short; nullopt for a frame to use
    file_fault fault;                // why it could not be opened or read
    // The frame file's modification time as the descriptor it was read through had it (not a
    // later look at the name, which a rewrite meanwhile would move): the picture's time comes
    // from it. nullopt where the system did not say; set for every frame that was read.
    std::optional<file_time> modified = std::nullopt;
};

// Whether a file that begins as a PNG is refused as a frame (the converter: an earlier output
// given as a frame) or read as any other.
enum class picture_frames { refused, read };

// Reads and checks a frame file: it must open, be a regular file (FIFOs, devices and sockets
// are not read, so that none can hold the run; a directory reads as 0 bytes) and hold a frame.
// Without `follow_links`, a symbolic link at the name is refused as not a regular file, unread.
frame_read read_frame(const std::string& path, std::span<std::uint8_t> bytes,
                      picture_frames pictures, bool follow_links = true);

// The same checks of a frame read otherwise (a watch's, guarded from writers).
frame_read checked_frame(const prefix_read& read, std::span<const std::uint8_t> bytes,
                         picture_frames pictures, bool follow_links);

// The message of a refused frame file, as a single run prints it.
std::string message_of(const frame_read& read, const std::string& path);

// The first raw_frame_bytes of a frame file into `bytes`, and how many there were; nullopt,
// after its message ("ERROR opening FILE: REASON" for one that does not open), when the file
// cannot be opened, fails part way through being read (an I/O
// error is no short frame), or is a FIFO, a device or a socket (which are not read, so that none
// can hold the run). A directory reads as 0 bytes.
std::optional<std::size_t> read_frame_file(const std::string& path, std::span<std::uint8_t> bytes);

// The message for a frame file shorter than a frame.
void print_short_frame(const std::string& path, std::size_t bytes_read);

// Writes `bytes` to an output's stream: 0, or the errno of the write that did not take them all
// (what a full disk says; commit() would find only the stream's error flag and say EIO).
int write_bytes(std::FILE* stream, std::span<const std::uint8_t> bytes);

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
