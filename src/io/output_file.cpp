#include "io/output_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <string>
#include <vector>

#include "core/fault.hpp"
#include "io/stop_signals.hpp"
#include "io/temporaries.hpp"
#include "io/temporary_lock.hpp"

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
// way a full disk makes it fail, with libpng's and stdio's own handling above it. A failed write
// returns 0, never -1: glibc takes a cookie's count as unsigned where a large fwrite bypasses the
// buffer, and a -1 there makes it copy past the caller's bytes.
ssize_t write_with_faults(void* cookie, const char* bytes, std::size_t size) {
    const int fd = *static_cast<int*>(cookie);
    std::size_t done = 0;
    while (done < size) {
        if (fault_at(fault_point::terminate)) std::raise(SIGTERM);
        stop_point(fault_point::stop_writing);
        if (injected(fault_point::write, ENOSPC)) return ssize_t(done);
        std::size_t chunk = size - done;
        if (fault_at(fault_point::short_write)) chunk = chunk > 1 ? chunk / 2 : chunk;
        const bool short_now = chunk < size - done;
        const ssize_t n = ::write(fd, bytes + done, chunk);
        if (n < 0) return ssize_t(done);
        done += std::size_t(n);
        if (short_now) {
            // What the kernel says on the retry after a short write to a full disk.
            errno = ENOSPC;
            return ssize_t(done);
        }
    }
    return ssize_t(done);
}

// The failed close is fclose's own result, so that it goes the way of a real one.
int close_with_faults(void* cookie) {
    const int status = ::close(*static_cast<int*>(cookie));
    return injected(fault_point::close, EIO) ? -1 : status;
}

std::FILE* open_stream(int& fd) {
    return ::fopencookie(&fd, "wb", {nullptr, write_with_faults, nullptr, close_with_faults});
}
#else
std::FILE* open_stream(int& fd) {
    return ::fdopen(fd, "wb");
}
#endif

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

// The temporary's lock, taken as soon as its name exists. A cleaner (stale_temporaries.cpp)
// removes a temporary only while it holds the lock and only if the name is still the locked
// file's, so the creator can meet one of two things before its own lock: a cleaner holding it
// (the lock is taken), or one that has removed the name already (the name is no longer the file's).
// Either way the file is the cleaner's and the creator makes another name. Once the creator holds
// the lock with its name in place, no cleaner can take either. The lock is kept on a descriptor of
// its own (`hold`, the same open file description) until the destructor, after the rename or the
// removal: the stream's descriptor is closed before the rename. A process at its limit of open
// files goes on without that descriptor, as it did before there were locks: its lock then ends as
// the stream closes, a few microseconds before the rename, and a cleaner in that moment would make
// the rename fail (never a wrong picture). False (errno EEXIST) when the file is a cleaner's.
bool hold_own_temporary(int fd, const char* name, int& hold) {
    const temporary_lock lock = lock_temporary(fd);
    if (lock == temporary_lock::taken || !still_named(AT_FDCWD, name, fd)) {
        errno = EEXIST;
        return false;
    }
    hold = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    return true;
}

void release_hold(int& hold) {
    if (hold >= 0) ::close(hold);
    hold = -1;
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

// Removes the temporary made as `made_as`. Where its folder was moved or renamed since, that
// name is another folder's (and may be another file's): the file is found where it is now,
// through the descriptor that holds its lock, and only it is removed.
void remove_temporary(const std::string& made_as, int hold) {
    if (hold < 0 || still_named(AT_FDCWD, made_as.c_str(), hold)) {
        ::unlink(made_as.c_str());
        return;
    }
    char now[PATH_MAX];
    const std::string opened = "/proc/self/fd/" + std::to_string(hold);
    const ssize_t length = ::readlink(opened.c_str(), now, sizeof now - 1);
    if (length <= 0) return;
    now[length] = '\0';
    if (still_named(AT_FDCWD, now, hold)) ::unlink(now);
}

}  // namespace

output_file::output_file(std::string final_path, ending_signals signals)
    : final_path_(std::move(final_path)) {
    // A short fixed name, so that a long output name cannot make the temporary name too long.
    std::string pattern = directory_of(final_path_) + ".zel2rgb-XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    const replaced_file replaced = replaced_by(final_path_);
    if (injected(fault_point::create_temp, EACCES)) return;
    if (signals == ending_signals::handled) handle_ending_signals();
    slot_ = make_temporary([&]() -> const char* {
        for (int attempt = 0; attempt < 100; ++attempt) {
            std::copy(pattern.begin(), pattern.end(), name.begin());
            fd_ = ::mkostemp(name.data(), O_CLOEXEC);
            if (fd_ < 0) return nullptr;
            stop_point(fault_point::stop_creating_temp);
            if (hold_own_temporary(fd_, name.data(), hold_fd_)) return name.data();
            ::close(fd_);
            fd_ = -1;
        }
        errno = EEXIST;
        return nullptr;
    });
    if (slot_ < 0 && fd_ >= 0) {
        ::close(fd_);
        ::unlink(name.data());
        fd_ = -1;
    }
    if (fd_ < 0) {
        release_hold(hold_fd_);
        return;
    }
    temp_path_.assign(name.data());
    // The group where this process may set it; where it may not, the directory's or its own.
    if (replaced.exists) static_cast<void>(::fchown(fd_, static_cast<uid_t>(-1), replaced.group));
    if (::fchmod(fd_, replaced.mode) != 0 || (stream_ = open_stream(fd_)) == nullptr) {
        ::close(fd_);
        ::unlink(temp_path_.c_str());
        release_hold(hold_fd_);
        release_temporary(slot_);
        slot_ = -1;
        temp_path_.clear();
    }
}

output_file::~output_file() {
    if (stream_ != nullptr) std::fclose(stream_);
    if (!committed_ && !temp_path_.empty()) {
        remove_temporary(temp_path_, hold_fd_);
        release_temporary(slot_);
    }
    // Only now: the name is gone, renamed or removed.
    release_hold(hold_fd_);
}

int output_file::commit() {
    errno = 0;
    int error = 0;
    if (injected(fault_point::flush, ENOSPC) || std::fflush(stream_) != 0 ||
        std::ferror(stream_) != 0) {
        error = errno != 0 ? errno : EIO;
    }
    // After the last write, which would move it, and before the sync, which keeps it too.
    if (error == 0 && modified_) {
        constexpr file_time second = 1'000'000'000;
        file_time seconds = *modified_ / second, rest = *modified_ % second;
        if (rest < 0) {
            --seconds;
            rest += second;
        }
        const timespec times[2] = {{0, UTIME_OMIT},
                                   {static_cast<time_t>(seconds), static_cast<long>(rest)}};
        static_cast<void>(::futimens(fd_, times));
    }
    if (error == 0 && (injected(fault_point::sync, EIO) || ::fsync(fd_) != 0)) error = errno;
    // Closed whatever happened before, so that no descriptor outlives a failed run.
    const bool closed = std::fclose(stream_) == 0;
    stream_ = nullptr;
    if (error == 0 && !closed) error = errno;
    if (fault_at(fault_point::delay_commit)) ::usleep(1'500'000);
    if (error == 0 && (injected(fault_point::rename, EACCES) ||
                       std::rename(temp_path_.c_str(), final_path_.c_str()) != 0)) {
        error = errno;
    }
    if (error != 0) return error;
    committed_ = true;
    release_temporary(slot_);
    return sync_directory(final_path_);
}

}  // namespace zel
