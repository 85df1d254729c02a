/*
 * Turns inotify's records into folder_event values and lists a folder's names through readdir. The
 * constructor opens a non-blocking descriptor and puts one watch on the folder; wait polls that
 * descriptor, reads once into the buffer and appends events for the records it knows. A failed
 * setup shows in error(), so look there before the first wait. folder_scan works without a watch.
 */
#include "io/folder_watch.hpp"

#include <dirent.h>
#include <fnmatch.h>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/fault.hpp"

namespace zel {

namespace {

// Room for many events at once; an event is its header and a name of at most NAME_MAX bytes.
constexpr std::size_t buffer_bytes = 64 * 1024;

// Creation and modification are left out, as a file still being written is not ready; IN_ONLYDIR
// makes adding the watch fail when the name is no directory.
constexpr std::uint32_t watched_events =
    IN_CLOSE_WRITE | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT | IN_ONLYDIR;

}  // namespace

bool name_matches(const std::string& pattern, const std::string& name) {
    return ::fnmatch(pattern.c_str(), name.c_str(), FNM_PERIOD) == 0;
}

folder_watch::folder_watch(const std::string& folder) : buffer_(new char[buffer_bytes]) {
    fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd_ < 0) {
        error_ = errno;
        return;
    }
    watch_ = ::inotify_add_watch(fd_, folder.c_str(), watched_events);
    if (watch_ < 0) error_ = errno;
}

folder_watch::~folder_watch() {
    if (fd_ >= 0) ::close(fd_);
}

void folder_watch::wait(std::chrono::milliseconds timeout, std::vector<folder_event>& events) {
    pollfd ready{fd_, POLLIN, 0};
    if (::poll(&ready, 1, static_cast<int>(timeout.count())) <= 0) return;  // timeout, signal
    const ssize_t n = ::read(fd_, buffer_.get(), buffer_bytes);
    if (n < 0) {
        // Nothing was read, but nothing is wrong either: the next call polls again.
        if (errno != EAGAIN && errno != EINTR)
            events.push_back({folder_event::kind::failed, {}, errno});
        return;
    }
    for (ssize_t at = 0; at < n;) {
        inotify_event header{};
        std::memcpy(&header, buffer_.get() + at, sizeof header);
        const char* const name = buffer_.get() + at + sizeof header;
        // len counts the nulls that pad the name: 16 header bytes and a len of 16 put the next
        // record 32 bytes on.
        at += static_cast<ssize_t>(sizeof header + header.len);
        // A record that none of these branches knows, such as IN_IGNORED, is passed over.
        if ((header.mask & IN_Q_OVERFLOW) != 0) {
            events.push_back({folder_event::kind::overflow});
        } else if ((header.mask & IN_UNMOUNT) != 0) {
            events.push_back({folder_event::kind::unmounted});
        } else if ((header.mask & IN_DELETE_SELF) != 0) {
            events.push_back({folder_event::kind::removed});
        } else if ((header.mask & IN_MOVE_SELF) != 0) {
            events.push_back({folder_event::kind::moved});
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

folder_scan::folder_scan(const std::string& folder) : directory_(::opendir(folder.c_str())) {}

folder_scan::~folder_scan() {
    if (directory_ != nullptr) ::closedir(static_cast<DIR*>(directory_));
}

std::optional<std::string> folder_scan::next() {
    if (directory_ == nullptr) return std::nullopt;
    while (const dirent* entry = ::readdir(static_cast<DIR*>(directory_))) {
        const std::string_view name = entry->d_name;
        // readdir may overwrite the entry on its next call, so the name goes out as a copy.
        if (name != "." && name != "..") return std::string(name);
    }
    return std::nullopt;
}

}  // namespace zel
