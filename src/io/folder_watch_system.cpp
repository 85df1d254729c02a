#include "io/folder_watch_system.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <memory>
#include <thread>

#include "core/fault.hpp"

namespace zel {

namespace {

// Room for many events at once; an event is its header and a name of at most NAME_MAX bytes.
constexpr std::size_t buffer_bytes = 64 * 1024;

constexpr std::uint32_t watched_events = IN_CLOSE_WRITE | IN_MOVED_TO | IN_CREATE | IN_DELETE_SELF |
                                         IN_MOVE_SELF | IN_UNMOUNT | IN_ONLYDIR;

// A file that no lease guards is looked at this many times, settle_time apart, before it is left
// to its next event: a writer that keeps writing must not hold a worker for ever.
constexpr int settle_tries = 5;
// A watch that stops does not wait for a file to settle: it is asked this often.
constexpr auto settle_slice = std::chrono::milliseconds(50);

file_version version_from(const struct stat& status) {
    return {static_cast<std::uint64_t>(status.st_dev), static_cast<std::uint64_t>(status.st_ino),
            static_cast<std::uint64_t>(status.st_size),
            std::int64_t{status.st_mtim.tv_sec} * 1'000'000'000 + status.st_mtim.tv_nsec};
}

bool unchanged(const struct stat& a, const struct stat& b) {
    return version_from(a) == version_from(b) && a.st_ctim.tv_sec == b.st_ctim.tv_sec &&
           a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

// A read lease is granted only while no one has the file open for writing, and a writer that
// opens it meanwhile breaks it (waiting, in its open, until the lease is let go). Its break is
// looked for, not signalled: SIGIO, which would tell of it, ends a process by default.
enum class lease { held, being_written, unavailable };

lease take_lease(int fd) {
    if (fault_at(fault_point::lease_refused)) return lease::unavailable;
    if (fault_at(fault_point::lease_closing)) return lease::being_written;
    if (::fcntl(fd, F_SETLEASE, F_RDLCK) == 0) return lease::held;
    return errno == EAGAIN ? lease::being_written : lease::unavailable;
}

bool lease_broken(int fd) {
    return ::fcntl(fd, F_GETLEASE) != F_RDLCK;
}

void let_go(int fd) {
    ::fcntl(fd, F_SETLEASE, F_UNLCK);
}

int read_all(int fd, std::span<std::uint8_t> buffer, std::size_t& bytes) {
    bytes = 0;
    while (bytes < buffer.size()) {
        if (fault_at(fault_point::read_frame)) return EIO;
        const ssize_t n =
            ::pread(fd, buffer.data() + bytes, buffer.size() - bytes, static_cast<off_t>(bytes));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno;
        if (n == 0) break;
        bytes += static_cast<std::size_t>(n);
    }
    return 0;
}

// File systems whose servers keep no leases for this client.
bool lease_less(long type) {
    constexpr long nfs = 0x6969, smb = 0x517B, cifs = static_cast<long>(0xFF534D42),
                   smb2 = static_cast<long>(0xFE534D42), fuse = 0x65735546, ceph = 0x00C36400,
                   afs = 0x5346414F, p9 = 0x01021997;
    for (const long t : {nfs, smb, cifs, smb2, fuse, ceph, afs, p9})
        if (type == t) return true;
    return false;
}

}  // namespace

struct folder_watch_system {
    std::string folder;
    int fd = -1;
    int watch = -1;
    int folder_fd = -1;  // the folder itself, opened once: every file is read relative to it
    std::unique_ptr<char[]> buffer;
};

namespace {

bool still_named(const folder_watch_system& system) {
    struct stat named {
    }, held{};
    return ::stat(system.folder.c_str(), &named) == 0 && ::fstat(system.folder_fd, &held) == 0 &&
           named.st_dev == held.st_dev && named.st_ino == held.st_ino;
}

void parse(const folder_watch_system& system, long n, std::vector<folder_event>& events) {
    const char* const buffer = system.buffer.get();
    for (ssize_t at = 0; at < n;) {
        inotify_event header{};
        std::memcpy(&header, buffer + at, sizeof header);
        const char* const name = buffer + at + sizeof header;
        at += static_cast<ssize_t>(sizeof header + header.len);
        if ((header.mask & IN_Q_OVERFLOW) != 0) {
            events.push_back({folder_event::kind::overflow});
        } else if ((header.mask & IN_UNMOUNT) != 0) {
            events.push_back({folder_event::kind::unmounted});
        } else if ((header.mask & IN_DELETE_SELF) != 0) {
            events.push_back({folder_event::kind::removed});
        } else if ((header.mask & IN_MOVE_SELF) != 0) {
            events.push_back({folder_event::kind::moved});
        } else if ((header.mask & IN_CREATE) != 0 && (header.mask & IN_ISDIR) == 0 &&
                   header.len != 0) {
            events.push_back({folder_event::kind::created, std::string(name)});
        } else if ((header.mask & (IN_CLOSE_WRITE | IN_MOVED_TO)) != 0 && header.len != 0) {
            // A test build loses this event as a full queue would.
            if (fault_at(fault_point::watch_overflow)) {
                events.push_back({folder_event::kind::overflow});
            } else {
                events.push_back({folder_event::kind::finished, std::string(name)});
            }
        }
    }
}

}  // namespace

namespace folder_system {

// inotify tells of each close after writing: a name still written is left to it, and looked at
// again at each wait only for a linked-in whole.
const bool tells_writer_close = true;
const std::chrono::milliseconds first_pause{0};
const std::chrono::milliseconds longest_pause{0};

folder_watch_system* open(const std::string& folder, int& error) {
    auto system = std::make_unique<folder_watch_system>();
    system->folder = folder;
    system->buffer.reset(new char[buffer_bytes]);
    system->folder_fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (system->folder_fd < 0) {
        error = errno;
        return system.release();
    }
    system->fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (system->fd < 0) {
        error = errno;
        return system.release();
    }
    // Through the descriptor: the events are those of the folder opened, whatever its name
    // leads to by then.
    const std::string opened = "/proc/self/fd/" + std::to_string(system->folder_fd);
    if (fault_at(fault_point::watch_limit)) {
        errno = ENOSPC;
    } else {
        system->watch = ::inotify_add_watch(system->fd, opened.c_str(), watched_events);
        if (system->watch < 0 &&
            errno == ENOENT) {  // no /proc: by name, and the name checked after
            system->watch = ::inotify_add_watch(system->fd, folder.c_str(), watched_events);
            if (system->watch >= 0 && !still_named(*system)) {
                errno = ESTALE;
                system->watch = -1;
            }
        }
    }
    if (system->watch < 0) {
        error = errno;
        return system.release();
    }
    std::signal(SIGIO, SIG_IGN);
    return system.release();
}

void close(folder_watch_system* system) {
    if (system->fd >= 0) ::close(system->fd);
    if (system->folder_fd >= 0) ::close(system->folder_fd);
    delete system;
}

void read_queued(folder_watch_system& system, std::vector<folder_event>& events) {
    for (;;) {
        const ssize_t n = ::read(system.fd, system.buffer.get(), buffer_bytes);
        if (n < 0) {
            if (errno != EAGAIN && errno != EINTR)
                events.push_back({folder_event::kind::failed, {}, errno});
            return;
        }
        parse(system, n, events);
    }
}

void wait(folder_watch_system& system, std::chrono::milliseconds timeout,
          std::vector<folder_event>& events) {
    pollfd ready{system.fd, POLLIN, 0};
    if (::poll(&ready, 1, static_cast<int>(timeout.count())) > 0) read_queued(system, events);
}

std::optional<folder_event::kind> end_found(folder_watch_system& system) {
    if (still_named(system)) return std::nullopt;
    struct stat held {};
    const bool removed = ::fstat(system.folder_fd, &held) == 0 && held.st_nlink == 0;
    return removed ? folder_event::kind::removed : folder_event::kind::replaced;
}

// What a name just created holds: a whole file that no one writes is one linked in (link(2), an
// O_TMPFILE published by linkat) rather than one being written under it.
look look_at(folder_watch_system& system, const std::string& name, std::uint64_t complete_bytes) {
    const int fd =
        ::openat(system.folder_fd, name.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return {};
    struct stat status {};
    look what;
    if (::fstat(fd, &status) == 0 && S_ISREG(status.st_mode) &&
        static_cast<std::uint64_t>(status.st_size) >= complete_bytes) {
        const lease guard = take_lease(fd);
        if (guard == lease::held) let_go(fd);
        // Where no lease tells, the reading settles it.
        what.what = guard == lease::being_written ? look::kind::being_written : look::kind::whole;
    }
    ::close(fd);
    return what;
}

}  // namespace folder_system

bool name_matches(const std::string& pattern, const std::string& name) {
    return ::fnmatch(pattern.c_str(), name.c_str(), FNM_PERIOD) == 0;
}

std::string folder_watch::limit_hint() const {
    if (error_ == ENOSPC && system_->folder_fd >= 0 && system_->fd >= 0) {
        return "the system's inotify watches are used up (raise fs.inotify.max_user_watches, "
               "e.g. sysctl fs.inotify.max_user_watches=524288)";
    }
    if (error_ == EMFILE && system_->folder_fd >= 0 && system_->fd < 0) {
        // The same errno for the process's own descriptors: one more that opens tells them apart.
        const int probe = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (probe >= 0) {
            ::close(probe);
            return "the system's inotify instances are used up (raise "
                   "fs.inotify.max_user_instances, e.g. sysctl fs.inotify.max_user_instances=1024)";
        }
    }
    return {};
}

bool folder_watch::still_named() const {
    return zel::still_named(*system_);
}

std::string folder_watch::unguarded_reason() const {
    struct statfs system {};
    if (::fstatfs(system_->folder_fd, &system) == 0 && lease_less(static_cast<long>(system.f_type)))
        return "its file system keeps no leases";
    return {};
}

watched_read folder_watch::read(const std::string& name, std::span<std::uint8_t> buffer,
                                const std::function<bool()>& abandoned) const {
    watched_read result;
    const int fd =
        ::openat(system_->folder_fd, name.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        result.read.open_error = errno;
        return result;
    }
    struct stat before {};
    if (::fstat(fd, &before) != 0) {
        result.read.read_error = errno;
        ::close(fd);
        return result;
    }
    result.read.regular = S_ISREG(before.st_mode);
    result.read.directory = S_ISDIR(before.st_mode);
    result.version = version_from(before);
    result.read.modified = result.version->modified;
    result.read.size = result.version->size;
    if (!result.read.regular) {
        ::close(fd);
        return result;
    }
    // A test build finds it as a writer's close leaves it: told, and the writer's hold not yet
    // let go (ext4 writes out a truncated file's blocks in between).
    const lease guard =
        fault_at(fault_point::held_after_close) ? lease::being_written : take_lease(fd);
    if (guard == lease::being_written) {
        result.being_written = true;
        ::close(fd);
        return result;
    }
    if (guard == lease::unavailable) {
        // Taken once its size and times stay the same for a while.
        result.settled = true;
        bool settled = false;
        for (int tries = 0; tries < settle_tries && !settled; ++tries) {
            bool given_up = false;
            for (auto slept = settle_slice; slept <= settle_time && !given_up;
                 slept += settle_slice) {
                std::this_thread::sleep_for(settle_slice);
                given_up = abandoned && abandoned();
            }
            if (given_up) break;
            stop_point(fault_point::stop_settling);
            struct stat now {};
            if (::fstat(fd, &now) != 0) break;
            settled = unchanged(before, now);
            before = now;
        }
        if (!settled) {
            result.being_written = true;
            ::close(fd);
            return result;
        }
        result.version = version_from(before);
        result.read.modified = result.version->modified;
        result.read.size = result.version->size;
    }
    result.read.read_error = read_all(fd, buffer, result.read.bytes);
    stop_point(fault_point::stop_reading_frame);
    if (guard == lease::held) {
        const bool broken = lease_broken(fd);
        let_go(fd);
        if (broken) {
            result = {};
            result.being_written = true;
        }
    }
    ::close(fd);
    return result;
}

folder_scan::folder_scan(const folder_watch& watch) {
    // Of the folder watched, whatever its name leads to by now.
    const int fd = ::openat(watch.system_->folder_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    directory_ = ::fdopendir(fd);
    if (directory_ == nullptr) ::close(fd);
}

folder_scan::~folder_scan() {
    if (directory_ != nullptr) ::closedir(static_cast<DIR*>(directory_));
}

std::optional<std::string> folder_scan::next() {
    if (directory_ == nullptr) return std::nullopt;
    while (const dirent* entry = ::readdir(static_cast<DIR*>(directory_))) {
        const std::string_view name = entry->d_name;
        if (name != "." && name != "..") return std::string(name);
    }
    return std::nullopt;
}

}  // namespace zel
