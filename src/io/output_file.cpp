#include "io/output_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <vector>

#include "core/fault.hpp"

namespace zel {

namespace {

// The directory part as the file system sees it: only '/' separates there.
std::string directory_of(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string{} : path.substr(0, slash + 1);
}

// mkstemp creates files as 0600; a finished output gets what any new file would.
mode_t new_file_mode() {
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return 0666 & ~mask;
}

// A step of the output that a test build was told to fail, with the errno it fails with.
bool injected(fault_point point, int error) {
    if (!fault_at(point)) return false;
    errno = error;
    return true;
}

#if defined(ZEL_FAULT_INJECTION)
// The test build writes through a cookie so that any single write(2) of the output can fail the
// way a full disk makes it fail, with libpng's and stdio's own handling above it.
ssize_t write_with_faults(void* cookie, const char* bytes, std::size_t size) {
    const int fd = *static_cast<int*>(cookie);
    std::size_t done = 0;
    while (done < size) {
        if (fault_at(fault_point::terminate)) std::raise(SIGTERM);
        if (injected(fault_point::write, ENOSPC)) return done > 0 ? ssize_t(done) : -1;
        std::size_t chunk = size - done;
        if (fault_at(fault_point::short_write)) chunk = chunk > 1 ? chunk / 2 : chunk;
        const bool short_now = chunk < size - done;
        const ssize_t n = ::write(fd, bytes + done, chunk);
        if (n < 0) return done > 0 ? ssize_t(done) : -1;
        done += std::size_t(n);
        if (short_now) {
            // What the kernel says on the retry after a short write to a full disk.
            errno = ENOSPC;
            return ssize_t(done);
        }
    }
    return ssize_t(done);
}

int close_with_faults(void* cookie) {
    return ::close(*static_cast<int*>(cookie));
}

std::FILE* open_stream(int& fd) {
    return ::fopencookie(&fd, "wb", {nullptr, write_with_faults, nullptr, close_with_faults});
}
#else
std::FILE* open_stream(int& fd) {
    return ::fdopen(fd, "wb");
}
#endif

// A script that times out or is interrupted must not leave the temporary file behind: the
// signals that end a run remove it first. Only one output file exists at a time.
std::atomic<const char*> temp_to_remove{nullptr};
constexpr std::array<int, 3> ending_signals = {SIGHUP, SIGINT, SIGTERM};
std::array<struct sigaction, ending_signals.size()> previous_actions{};

void remove_temp_and_end(int signal) {
    if (const char* path = temp_to_remove.load()) ::unlink(path);
    std::signal(signal, SIG_DFL);
    std::raise(signal);  // delivered on return: the run ends as the signal would have ended it
}

void remove_temp_on_signals(const char* path) {
    temp_to_remove = path;
    struct sigaction action {};
    action.sa_handler = remove_temp_and_end;
    sigemptyset(&action.sa_mask);
    for (std::size_t i = 0; i < ending_signals.size(); ++i) {
        ::sigaction(ending_signals[i], nullptr, &previous_actions[i]);
        // A signal the caller ignores (nohup, a background job) stays ignored.
        if (previous_actions[i].sa_handler == SIG_DFL)
            ::sigaction(ending_signals[i], &action, nullptr);
    }
}

void keep_temp_on_signals() {
    for (std::size_t i = 0; i < ending_signals.size(); ++i)
        ::sigaction(ending_signals[i], &previous_actions[i], nullptr);
    temp_to_remove = nullptr;
}

}  // namespace

output_file::output_file(std::string final_path) : final_path_(std::move(final_path)) {
    // A short fixed name, so that a long output name cannot make the temporary name too long.
    std::string pattern = directory_of(final_path_) + ".zel2rgb-XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    if (injected(fault_point::create_temp, EACCES)) return;
    fd_ = ::mkstemp(name.data());
    if (fd_ < 0) return;
    temp_path_.assign(name.data());
    remove_temp_on_signals(temp_path_.c_str());
    if (::fchmod(fd_, new_file_mode()) != 0 || (stream_ = open_stream(fd_)) == nullptr) {
        ::close(fd_);
        ::unlink(temp_path_.c_str());
        keep_temp_on_signals();
        temp_path_.clear();
    }
}

output_file::~output_file() {
    if (stream_ != nullptr) std::fclose(stream_);
    if (committed_ || temp_path_.empty()) return;
    ::unlink(temp_path_.c_str());
    keep_temp_on_signals();
}

int output_file::commit() {
    errno = 0;
    int error = 0;
    if (injected(fault_point::flush, ENOSPC) || std::fflush(stream_) != 0 ||
        std::ferror(stream_) != 0) {
        error = errno != 0 ? errno : EIO;
    }
    if (error == 0 && (injected(fault_point::sync, EIO) || ::fsync(fd_) != 0)) error = errno;
    // Closed whatever happened before, so that no descriptor outlives a failed run.
    const bool closed = std::fclose(stream_) == 0;
    stream_ = nullptr;
    if (error == 0 && (!closed || injected(fault_point::close, EIO))) error = errno;
    if (error == 0 && (injected(fault_point::rename, EACCES) ||
                       std::rename(temp_path_.c_str(), final_path_.c_str()) != 0)) {
        error = errno;
    }
    committed_ = error == 0;
    if (committed_) keep_temp_on_signals();
    return error;
}

}  // namespace zel
