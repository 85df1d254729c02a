#include "apps/cli.hpp"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string_view>

#include "core/error_text.hpp"
#include "core/frame.hpp"
#include "io/console.hpp"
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

std::optional<std::size_t> read_frame_file(const std::string& path, std::span<std::uint8_t> bytes) {
    const prefix_read read = read_prefix(path, bytes);
    if (read.open_error != 0) {
        std::printf(message::opening, path.c_str());
        return std::nullopt;
    }
    if (read.read_error != 0) {
        std::printf(message::unreadable, path.c_str(), error_text(read.read_error).c_str());
        return std::nullopt;
    }
    if (!read.regular && !read.directory) {
        std::printf(message::unreadable, path.c_str(), message::not_regular);
        return std::nullopt;
    }
    return read.bytes;
}

void print_short_frame(const std::string& path, std::size_t bytes_read) {
    std::printf(message::short_frame, path.c_str(), bytes_read, raw_frame_bytes);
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
// could not be allocated. This block is given back just before that exception is thrown; where
// even it cannot be had, nothing can, and the run says so before it tries.
constexpr std::size_t reserve_bytes = 16 * 1024;
std::atomic<void*> reserve{nullptr};

// Standard output was closed when the run started: it went to the null device, and a run that
// succeeded still ends as one whose console could not take its bytes.
bool output_was_closed = false;

void give_back_reserve_and_fail() {
    std::free(reserve.exchange(nullptr));
    throw std::bad_alloc();
}

}  // namespace

bool prepare_process() {
    output_was_closed = reopen_closed_standard_descriptors();
#if defined(SIGXFSZ)
    std::signal(SIGXFSZ, SIG_IGN);
#endif
    reserve = std::malloc(reserve_bytes);
    std::set_new_handler(give_back_reserve_and_fail);
    return reserve != nullptr;
}

int finish_process(int status) {
    const bool console_failed =
        std::fflush(stdout) != 0 || std::ferror(stdout) != 0 || output_was_closed;
    return console_failed && status == status_success ? status_failure : status;
}

}  // namespace zel
