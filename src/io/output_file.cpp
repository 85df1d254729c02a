#include "io/output_file.hpp"

#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <mutex>
#include <vector>

#include "core/fault.hpp"

namespace zel {

namespace {

// The directory part as the file system sees it: only '/' separates there.
std::string directory_of(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string{} : path.substr(0, slash + 1);
}

// mkstemp creates files as 0600; a finished output gets what any new file would. Read once:
// umask() can only be read by setting it, which another thread's reading would race with.
mode_t new_file_mode() {
    static const mode_t mask = [] {
        const mode_t current = ::umask(0);
        ::umask(current);
        return current;
    }();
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
        stop_point(fault_point::stop_writing);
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

// The registry of temporaries: fixed slots, so that a signal handler can walk it without a lock
// or an allocation, and a path copied into each, so that no freed string is ever unlinked.
struct temp_slot {
    std::atomic<bool> taken{false};
    std::atomic<bool> named{false};  // `path` is complete
    char path[PATH_MAX];
};
std::array<temp_slot, max_open_outputs> temp_slots;

// Once an ending signal removes the temporaries, no new one may be made: another thread could
// make one after the removal and before the process ends (a batch's worker starting its next
// frame as the main thread meets a closed console). The removal waits for those being made, for
// a while: a fault inside the making, on the handler's own thread, must not hang the process.
std::atomic<bool> removal_started{false};
std::atomic<int> temps_being_made{0};
static_assert(std::atomic<bool>::is_always_lock_free && std::atomic<int>::is_always_lock_free);
constexpr long removal_patience = 10'000'000;  // loads, a few milliseconds

int register_temp(const char* path) {
    for (std::size_t i = 0; i < temp_slots.size(); ++i) {
        temp_slot& slot = temp_slots[i];
        if (slot.taken.exchange(true)) continue;
        std::strncpy(slot.path, path, sizeof slot.path - 1);
        slot.path[sizeof slot.path - 1] = '\0';
        slot.named.store(true, std::memory_order_release);
        return static_cast<int>(i);
    }
    return -1;
}

void unregister_temp(int slot) {
    if (slot < 0) return;
    temp_slots[std::size_t(slot)].named.store(false, std::memory_order_release);
    temp_slots[std::size_t(slot)].taken.store(false, std::memory_order_release);
}

// Signals that arrive from outside; blocked while a temporary is created and registered. The
// faults (SIGSEGV and its kind) come from the program itself and are handled but never blocked.
constexpr int outside_signals[] = {
    SIGHUP,    SIGINT,  SIGQUIT, SIGUSR1, SIGUSR2, SIGPIPE,   SIGALRM,
    SIGTERM,   SIGXCPU, SIGXFSZ, SIGPOLL, SIGPROF, SIGVTALRM,
#if defined(SIGSTKFLT)
    SIGSTKFLT,
#endif
#if defined(SIGPWR)
    SIGPWR,
#endif
};
constexpr int fault_signals[] = {SIGILL, SIGTRAP, SIGABRT, SIGBUS, SIGFPE, SIGSEGV, SIGSYS};

sigset_t outside_signal_set() {
    sigset_t set;
    sigemptyset(&set);
    for (const int signal : outside_signals) sigaddset(&set, signal);
    for (int signal = SIGRTMIN; signal <= SIGRTMAX; ++signal) sigaddset(&set, signal);
    return set;
}

std::atomic<void (*)(int)> stop_handler{nullptr};
std::atomic<bool> stop_handed_over{false};

bool is_stop_request(int signal) {
    return signal == SIGINT || signal == SIGTERM || signal == SIGHUP;
}

void on_ending_signal(int signal) {
    if (is_stop_request(signal)) {
        void (*const handler)(int) = stop_handler.load();
        if (handler != nullptr && !stop_handed_over.exchange(true)) {
            const int saved_errno = errno;
            handler(signal);
            errno = saved_errno;
            return;
        }
    }
    remove_all_temporaries();
    std::signal(signal, SIG_DFL);
    std::raise(signal);  // delivered on return: the process ends as the signal would have ended it
}

void install_handler(int signal) {
    struct sigaction previous {};
    if (::sigaction(signal, nullptr, &previous) != 0) return;
    // A signal the caller ignores (nohup, a background job) stays ignored; one that has a handler
    // already (a sanitizer's) keeps it.
    if ((previous.sa_flags & SA_SIGINFO) != 0 || previous.sa_handler != SIG_DFL) return;
    struct sigaction action {};
    action.sa_handler = on_ending_signal;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    ::sigaction(signal, &action, nullptr);
}

void install_handlers() {
    static std::once_flag once;
    std::call_once(once, [] {
        for (const int signal : outside_signals) install_handler(signal);
        for (const int signal : fault_signals) install_handler(signal);
        for (int signal = SIGRTMIN; signal <= SIGRTMAX; ++signal) install_handler(signal);
    });
}

// What the new file takes from the one it replaces: permission bits and group. The set-id and
// sticky bits never; a symbolic link is replaced as a name, its target's modes do not count.
struct replaced_file {
    mode_t mode;
    bool exists = false;
    gid_t group = 0;
};

replaced_file replaced_by(const std::string& path) {
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) {
        return {new_file_mode()};
    }
    return {static_cast<mode_t>(status.st_mode & 0777), true, status.st_gid};
}

// fsync of the directory, so that the rename outlives a power loss.
int sync_directory(const std::string& path) {
    const std::string directory = directory_of(path);
    const int fd =
        ::open(directory.empty() ? "." : directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return errno;
    int error = 0;
    if (injected(fault_point::sync_directory, EIO) || ::fsync(fd) != 0) error = errno;
    ::close(fd);
    return error;
}

}  // namespace

void remove_all_temporaries() noexcept {
    removal_started = true;
    for (long wait = 0; temps_being_made.load() != 0 && wait < removal_patience; ++wait) {
    }
    for (temp_slot& slot : temp_slots) {
        if (slot.named.load(std::memory_order_acquire)) ::unlink(slot.path);
    }
}

void stop_requests_to(void (*on_stop)(int signal)) {
    install_handlers();
    stop_handed_over = false;
    stop_handler = on_stop;
}

void end_by_signal(int signal) {
    stop_requests_to(nullptr);
    remove_all_temporaries();
    std::signal(signal, SIG_DFL);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, signal);
    ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    std::raise(signal);
}

output_file::output_file(std::string final_path) : final_path_(std::move(final_path)) {
    // A short fixed name, so that a long output name cannot make the temporary name too long.
    std::string pattern = directory_of(final_path_) + ".zel2rgb-XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    const replaced_file replaced = replaced_by(final_path_);
    if (injected(fault_point::create_temp, EACCES)) return;
    install_handlers();
    // Created and registered with the signals held back, so that none can end the run between.
    const sigset_t outside = outside_signal_set();
    sigset_t previous_mask;
    ::pthread_sigmask(SIG_BLOCK, &outside, &previous_mask);
    ++temps_being_made;
    fd_ = removal_started ? -1 : ::mkstemp(name.data());
    if (fd_ >= 0) {
        stop_point(fault_point::stop_creating_temp);
        slot_ = register_temp(name.data());
        if (slot_ < 0) {
            ::close(fd_);
            ::unlink(name.data());
            fd_ = -1;
        }
    }
    --temps_being_made;
    ::pthread_sigmask(SIG_SETMASK, &previous_mask, nullptr);
    if (fd_ < 0) return;
    temp_path_.assign(name.data());
    // The group where this process may set it; where it may not, the directory's or its own.
    if (replaced.exists) static_cast<void>(::fchown(fd_, static_cast<uid_t>(-1), replaced.group));
    if (::fchmod(fd_, replaced.mode) != 0 || (stream_ = open_stream(fd_)) == nullptr) {
        ::close(fd_);
        ::unlink(temp_path_.c_str());
        unregister_temp(slot_);
        slot_ = -1;
        temp_path_.clear();
    }
}

output_file::~output_file() {
    if (stream_ != nullptr) std::fclose(stream_);
    if (committed_ || temp_path_.empty()) return;
    ::unlink(temp_path_.c_str());
    unregister_temp(slot_);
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
    // The test build's failed close is taken as fclose's own result, so that it goes the way of a
    // real one.
    const bool closed = std::fclose(stream_) == 0 && !injected(fault_point::close, EIO);
    stream_ = nullptr;
    if (error == 0 && !closed) error = errno;
    if (error == 0 && (injected(fault_point::rename, EACCES) ||
                       std::rename(temp_path_.c_str(), final_path_.c_str()) != 0)) {
        error = errno;
    }
    if (error != 0) return error;
    committed_ = true;
    unregister_temp(slot_);
    return sync_directory(final_path_);
}

}  // namespace zel
