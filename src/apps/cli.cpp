#include "apps/cli.hpp"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string_view>

#include "apps/pictures.hpp"
#include "core/error_text.hpp"
#include "core/frame.hpp"
#include "io/console.hpp"
#include "io/process_limits.hpp"
#include "io/read_file.hpp"

namespace zel {

std::optional<int> help_or_version(int argc, char** argv, const char* usage, option_place place) {
    if (argc < 2 || (place == option_place::only_argument && argc != 2)) return std::nullopt;
    const std::string_view option = argv[1];
    if (option == "-h" || option == "--help") {
        std::puts(usage);
        return 0;
    }
    if (option == "--version") return 0;
    return std::nullopt;
}

frame_read read_frame(const std::string& path, std::span<std::uint8_t> bytes,
                      picture_frames pictures, bool follow_links) {
    // A name read from a list may hold a NUL, which the file system would take as its end: the
    // output's name, cut there, could be the name of some other file.
    if (path.find('\0') != std::string::npos) {
        return {0, failure::frame_unopened, {file_fault::kind::error, EINVAL}};
    }
    return checked_frame(read_prefix(path, bytes, follow_links), bytes, pictures, follow_links);
}

frame_read checked_frame(const prefix_read& read, std::span<const std::uint8_t> bytes,
                         picture_frames pictures, bool follow_links) {
    if (read.open_error == ELOOP && !follow_links) {
        return {0, failure::frame_unreadable, {file_fault::kind::not_regular, 0}};
    }
    if (read.open_error != 0) {
        return {0, failure::frame_unopened, {file_fault::kind::error, read.open_error}};
    }
    // An I/O error part way through is no short frame.
    if (read.read_error != 0) {
        return {0, failure::frame_unreadable, {file_fault::kind::error, read.read_error}};
    }
    if (!read.regular && !read.directory) {
        return {0, failure::frame_unreadable, {file_fault::kind::not_regular, 0}};
    }
    // An earlier run's picture among the frames (`zel2rgb --batch *` run twice), whatever its size.
    if (pictures == picture_frames::refused && begins_as_png(bytes.first(read.bytes))) {
        return {read.bytes, failure::frame_is_picture, {}};
    }
    if (read.bytes < raw_frame_bytes) return {read.bytes, failure::frame_short, {}};
    return {read.bytes, std::nullopt, {}, read.modified};
}

std::string message_of(const frame_read& read, const std::string& path) {
    if (!read.refused) return {};
    return message_of(*read.refused, path, read.bytes, reason_of(read.fault));
}

std::optional<std::size_t> read_frame_file(const std::string& path, std::span<std::uint8_t> bytes) {
    const frame_read read = read_frame(path, bytes, picture_frames::read);
    if (read.refused && read.refused != failure::frame_short) {
        std::string text = message_of(read, path);
        // The calibration tools say why, as a batch does; the converter's words are its own.
        if (read.refused == failure::frame_unopened)
            text.insert(text.size() - 1, ": " + reason_of(read.fault));
        std::fputs(text.c_str(), stdout);
        return std::nullopt;
    }
    return read.bytes;
}

void print_short_frame(const std::string& path, std::size_t bytes_read) {
    std::fputs(message_of(failure::frame_short, path, bytes_read).c_str(), stdout);
}

int write_bytes(std::FILE* stream, std::span<const std::uint8_t> bytes) {
    errno = 0;
    const std::size_t done = std::fwrite(bytes.data(), 1, bytes.size(), stream);
    // A stream over a test build's cookie may count a failed write as done: the flag tells.
    if (done == bytes.size() && std::ferror(stream) == 0) return 0;
    return errno != 0 ? errno : EIO;
}

namespace {

// Where memory is so short that libstdc++ could not set up its own reserve for exceptions at
// start-up, a failed allocation would end the process in std::terminate: the bad_alloc itself
// could not be allocated. Where even this block cannot be had, nothing can, and the run says so
// before it tries; where it can, so could that reserve (no run under any address-space limit ends
// otherwise). Held in a global, so that the compiler keeps the allocation.
constexpr std::size_t reserve_bytes = 16 * 1024;
std::atomic<void*> reserve{nullptr};

// Standard output was closed when the run started: it went to the null device, and a run that
// succeeded still ends as one whose console could not take its bytes.
bool output_was_closed = false;

}  // namespace

bool prepare_process() {
    fit_threads_to_limits();
    output_was_closed = reopen_closed_standard_descriptors();
#if defined(SIGXFSZ)
    std::signal(SIGXFSZ, SIG_IGN);
#endif
    reserve = std::malloc(reserve_bytes);
    return reserve != nullptr;
}

bool take_output_and_frames(int argc, char** argv, int next, std::string& output,
                            std::vector<std::string>& frames) {
    if (next >= argc || argv[next][0] == '-') return false;
    output = argv[next];
    frames.assign(argv + next + 1, argv + argc);
    return true;
}

int run_program(int argc, char** argv, const program_start& start,
                const std::function<std::optional<int>()>& body) {
    const bool memory_for_run = prepare_process();
    std::puts(start.banner);
    if (!memory_for_run) {
        std::printf(message::out_of_memory);
        return finish_process(status_failure);
    }
    if (const std::optional<int> status = help_or_version(argc, argv, start.help, start.place)) {
        return finish_process(*status);
    }
    try {
        const std::optional<int> status = body();
        if (!status) std::puts(start.usage);
        return finish_process(status.value_or(status_failure));
    } catch (const std::bad_alloc&) {
        std::printf(message::out_of_memory);
        return finish_process(status_failure);
    }
}

int finish_process(int status) {
    const bool console_failed =
        std::fflush(stdout) != 0 || std::ferror(stdout) != 0 || output_was_closed;
    return console_failed && status == status_success ? status_failure : status;
}

}  // namespace zel
