// Windows: ReadDirectoryChangesW on the folder's handle, file names and last writes. It tells
// that a file was written to, not that its writer closed it, so a name written to waits until
// it opens for reading with others denied writing: that fails with a sharing violation for as
// long as any writer holds the file open.
#include <windows.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <deque>

#include "core/fault.hpp"
#include "io/folder_watch.hpp"
#include "io/windows_api.hpp"

namespace zel {

namespace {

// Room for many changes at once; a change is its header and a name of at most 255 UTF-16 units.
constexpr DWORD buffer_bytes = 64 * 1024;

constexpr DWORD watched_changes = FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_LAST_WRITE;

// A writer that holds a file open is asked again soon, then less often: a frame closed a moment
// after its last write is taken at once, one held open for long costs a try every 50 ms.
constexpr auto first_pause = std::chrono::milliseconds(1);
constexpr auto longest_pause = std::chrono::milliseconds(50);

// Names waiting for their writers: beyond this many, a new one is left to a scan of the folder.
constexpr std::size_t written_at_most = 1024;

// Whether `pattern` matches all of `name` from the given positions: '*' any run of characters,
// '?' one, "[...]" one of a set ("[!...]" or "[^...]" one not in it, "a-z" a range), '\\' takes
// the next character as itself.
bool matches_from(std::string_view pattern, std::string_view name) {
    std::size_t p = 0, n = 0;
    std::size_t star = std::string_view::npos, star_name = 0;
    while (n < name.size()) {
        bool advanced = false;
        if (p < pattern.size()) {
            const char c = pattern[p];
            if (c == '*') {
                star = p++;
                star_name = n;
                continue;
            }
            if (c == '?') {
                advanced = true;
                ++p;
            } else if (c == '[') {
                std::size_t q = p + 1;
                const bool negated = q < pattern.size() && (pattern[q] == '!' || pattern[q] == '^');
                if (negated) ++q;
                bool found = false;
                bool closed = false;
                for (bool first = true; q < pattern.size(); first = false) {
                    if (pattern[q] == ']' && !first) {
                        closed = true;
                        break;
                    }
                    const char low = pattern[q];
                    char high = low;
                    if (q + 2 < pattern.size() && pattern[q + 1] == '-' && pattern[q + 2] != ']') {
                        high = pattern[q + 2];
                        q += 3;
                    } else {
                        ++q;
                    }
                    if (low <= name[n] && name[n] <= high) found = true;
                }
                if (closed) {
                    if (found != negated) {
                        advanced = true;
                        p = q + 1;
                    }
                } else if (name[n] == '[') {  // no closing bracket: a '[' of its own
                    advanced = true;
                    ++p;
                }
            } else {
                const bool escaped = c == '\\' && p + 1 < pattern.size();
                if (pattern[p + (escaped ? 1 : 0)] == name[n]) {
                    advanced = true;
                    p += escaped ? 2 : 1;
                }
            }
        }
        if (advanced) {
            ++n;
        } else if (star != std::string_view::npos) {
            p = star + 1;
            n = ++star_name;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    return p == pattern.size();
}

}  // namespace

// As fnmatch with FNM_PERIOD: a leading '.' is matched only by the pattern's own.
bool name_matches(const std::string& pattern, const std::string& name) {
    if (name.starts_with('.') && !pattern.starts_with('.')) return false;
    return matches_from(pattern, name);
}

namespace {

// A name written to, tried again after a growing pause until no writer holds it.
struct written {
    std::string name;
    std::chrono::steady_clock::time_point next_try;
    std::chrono::milliseconds pause;
};

// What a file was when it was taken: a change reported late (the system reports a write and
// the file's creation in separate reads) must not take the same file twice.
struct taken {
    std::string name;
    std::uint64_t index = 0;
    std::uint64_t size = 0;
    std::uint64_t written_at = 0;
    std::chrono::steady_clock::time_point when;
};

// Long enough for a change that was already on its way; a write after it is a new version.
constexpr auto taken_remembered = std::chrono::seconds(2);
constexpr std::size_t taken_at_most = 1024;

std::uint64_t both(DWORD high, DWORD low) {
    return (std::uint64_t{high} << 32) | low;
}

}  // namespace

struct folder_watch::windows_side {
    std::string folder;
    HANDLE handle = INVALID_HANDLE_VALUE;
    HANDLE done = nullptr;
    OVERLAPPED overlapped{};
    std::vector<written> waiting;
    std::deque<taken> recent;

    bool start_read(char* buffer) {
        ResetEvent(done);
        overlapped = OVERLAPPED{};
        overlapped.hEvent = done;
        return ReadDirectoryChangesW(handle, buffer, buffer_bytes, FALSE, watched_changes, nullptr,
                                     &overlapped, nullptr) != 0;
    }

    // The folder is no longer at its name: removed or moved away, or being removed (a folder
    // removed while a handle is open on it is only marked for deletion until the last closes).
    bool gone() const {
        FILE_STANDARD_INFO standard{};
        if (GetFileInformationByHandleEx(handle, FileStandardInfo, &standard, sizeof standard) &&
            standard.DeletePending)
            return true;
        // A folder marked for deletion no longer opens.
        const HANDLE again =
            CreateFileW(windows::file_name_of(folder).c_str(), FILE_LIST_DIRECTORY,
                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                        OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
        if (again != INVALID_HANDLE_VALUE) {
            CloseHandle(again);
            return false;
        }
        const DWORD error = GetLastError();
        return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ||
               error == ERROR_ACCESS_DENIED;
    }

    void note_written(std::string name, std::vector<folder_event>& events) {
        const auto same = std::find_if(waiting.begin(), waiting.end(),
                                       [&](const written& w) { return w.name == name; });
        if (same != waiting.end()) {
            same->pause = first_pause;  // written again: its writer is still at it
        } else if (waiting.size() < written_at_most) {
            waiting.push_back({std::move(name), {}, first_pause});
        } else {
            events.push_back({folder_event::kind::overflow});
        }
    }

    // The changes of the read that ended, then the next read started.
    void take_changes(char* buffer, std::vector<folder_event>& events) {
        DWORD bytes = 0;
        if (!GetOverlappedResult(handle, &overlapped, &bytes, FALSE)) {
            const DWORD error = GetLastError();
            if (error == ERROR_NOTIFY_ENUM_DIR) {
                events.push_back({folder_event::kind::overflow});
            } else if (!gone()) {
                events.push_back({folder_event::kind::failed, {}, windows::errno_of(error)});
                return;
            }
            bytes = 0;
        } else if (bytes == 0) {
            // More changes than the buffer holds: the system kept none of them.
            events.push_back({folder_event::kind::overflow});
        }
        for (DWORD at = 0; at + sizeof(FILE_NOTIFY_INFORMATION) <= bytes;) {
            FILE_NOTIFY_INFORMATION change;
            std::memcpy(&change, buffer + at, sizeof change);
            const auto* units = reinterpret_cast<const wchar_t*>(
                buffer + at + offsetof(FILE_NOTIFY_INFORMATION, FileName));
            if (change.Action == FILE_ACTION_ADDED || change.Action == FILE_ACTION_MODIFIED ||
                change.Action == FILE_ACTION_RENAMED_NEW_NAME)
                note_written(windows::utf8_of({units, change.FileNameLength / sizeof(wchar_t)}),
                             events);
            if (change.NextEntryOffset == 0) break;
            at += change.NextEntryOffset;
        }
        if (!start_read(buffer) && !gone())
            events.push_back({folder_event::kind::failed, {}, windows::errno_of(GetLastError())});
    }

    // Whether `name`, as opened in `file`, is what was taken under that name a moment ago; if
    // not, it is remembered as taken now.
    bool taken_already(const std::string& name, HANDLE file,
                       std::chrono::steady_clock::time_point now) {
        BY_HANDLE_FILE_INFORMATION information{};
        if (!GetFileInformationByHandle(file, &information)) return false;
        taken seen{name, both(information.nFileIndexHigh, information.nFileIndexLow),
                   both(information.nFileSizeHigh, information.nFileSizeLow),
                   both(information.ftLastWriteTime.dwHighDateTime,
                        information.ftLastWriteTime.dwLowDateTime),
                   now};
        while (!recent.empty() &&
               (recent.size() >= taken_at_most || now - recent.front().when > taken_remembered))
            recent.pop_front();
        for (taken& t : recent) {
            if (t.name != name) continue;
            const bool same =
                t.index == seen.index && t.size == seen.size && t.written_at == seen.written_at;
            t = std::move(seen);
            return same;
        }
        recent.push_back(std::move(seen));
        return false;
    }

    // Each name whose time has come: finished once no writer holds it, forgotten once it is gone
    // (a temporary renamed, a file removed), a folder, or the file already taken.
    void try_written(std::vector<folder_event>& events) {
        const auto now = std::chrono::steady_clock::now();
        std::erase_if(waiting, [&](written& w) {
            if (w.next_try > now) return false;
            const std::wstring path = windows::file_name_of(folder + "/" + w.name);
            const DWORD attributes = GetFileAttributesW(path.c_str());
            if (attributes == INVALID_FILE_ATTRIBUTES) return true;
            if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return true;
            const HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
            if (file == INVALID_HANDLE_VALUE) {
                const DWORD error = GetLastError();
                if (error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION) {
                    w.next_try = now + w.pause;
                    w.pause = std::min(w.pause * 2, longest_pause);
                    return false;
                }
                if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return true;
                // Another refusal: the conversion says what it is, on the frame's line.
            } else {
                const bool again = taken_already(w.name, file, now);
                CloseHandle(file);
                if (again) return true;
            }
            // A test build loses this change as a full buffer would.
            if (fault_at(fault_point::watch_overflow)) {
                events.push_back({folder_event::kind::overflow});
            } else {
                events.push_back({folder_event::kind::finished, std::move(w.name)});
            }
            return true;
        });
    }
};

folder_watch::folder_watch(const std::string& folder, std::uint64_t complete_bytes)
    : buffer_(new char[buffer_bytes]), windows_(new windows_side) {
    folder_ = folder;
    complete_bytes_ = complete_bytes;
    windows_->folder = folder;
    const std::wstring name = windows::file_name_of(folder);
    const DWORD attributes = GetFileAttributesW(name.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        error_ = windows::errno_of(GetLastError());
        return;
    }
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
        error_ = ENOTDIR;
        return;
    }
    // Shared for deleting too: the watch must not keep anyone from removing or renaming it.
    windows_->handle = CreateFileW(
        name.c_str(), FILE_LIST_DIRECTORY, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
        nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OVERLAPPED, nullptr);
    if (windows_->handle == INVALID_HANDLE_VALUE) {
        error_ = windows::errno_of(GetLastError());
        return;
    }
    windows_->done = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    // From here on the system gathers the folder's changes, also while none is being read.
    if (windows_->done == nullptr || !windows_->start_read(buffer_.get()))
        error_ = windows::errno_of(GetLastError());
}

folder_watch::~folder_watch() {
    if (windows_->handle != INVALID_HANDLE_VALUE) {
        CancelIoEx(windows_->handle, &windows_->overlapped);
        DWORD ignored = 0;
        if (windows_->done != nullptr)
            GetOverlappedResult(windows_->handle, &windows_->overlapped, &ignored, TRUE);
        CloseHandle(windows_->handle);
    }
    if (windows_->done != nullptr) CloseHandle(windows_->done);
    delete windows_;
}

void folder_watch::wait(std::chrono::milliseconds timeout, std::vector<folder_event>& events) {
    const auto now = std::chrono::steady_clock::now();
    for (const written& w : windows_->waiting) {
        const auto until = std::chrono::ceil<std::chrono::milliseconds>(w.next_try - now);
        timeout = std::min(timeout, std::max(until, std::chrono::milliseconds(0)));
    }
    if (WaitForSingleObject(windows_->done, static_cast<DWORD>(timeout.count())) == WAIT_OBJECT_0)
        windows_->take_changes(buffer_.get(), events);
    if (windows_->gone()) {
        events.push_back({folder_event::kind::removed});
        return;
    }
    windows_->try_written(events);
}

std::string folder_watch::limit_hint() const {
    return {};
}

// The folder's handle is held for the changes; a folder put at its name in its place is told
// by the handle's own deletion (gone()), and a junction pointed elsewhere is not looked for.
bool folder_watch::still_named() const {
    return true;
}

// A frame is taken once it opens with writers shut out (try_written): its bytes are read by name,
// never through a link.
watched_read folder_watch::read(const std::string& name, std::span<std::uint8_t> buffer,
                                const std::function<bool()>&) const {
    watched_read result;
    const std::string path = folder_ + "/" + name;
    result.version = version_of(path);
    result.read = read_prefix(path, buffer, false);
    return result;
}

std::string folder_watch::unguarded_reason() const {
    return {};
}

namespace {

struct folder_listing {
    HANDLE search = INVALID_HANDLE_VALUE;
    WIN32_FIND_DATAW found{};
    bool has_found = false;  // `found` holds the next entry
};

}  // namespace

folder_scan::folder_scan(const folder_watch& watch) {
    auto* listing = new folder_listing;
    const std::wstring pattern = windows::file_name_of(watch.folder_ + "/*");
    listing->search = FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &listing->found,
                                       FindExSearchNameMatch, nullptr, FIND_FIRST_EX_LARGE_FETCH);
    listing->has_found = listing->search != INVALID_HANDLE_VALUE;
    directory_ = listing;
}

folder_scan::~folder_scan() {
    auto* listing = static_cast<folder_listing*>(directory_);
    if (listing->search != INVALID_HANDLE_VALUE) FindClose(listing->search);
    delete listing;
}

std::optional<std::string> folder_scan::next() {
    auto* listing = static_cast<folder_listing*>(directory_);
    while (listing->has_found) {
        std::string name = windows::utf8_of(listing->found.cFileName);
        listing->has_found = FindNextFileW(listing->search, &listing->found) != 0;
        if (name != "." && name != "..") return name;
    }
    return std::nullopt;
}

}  // namespace zel
