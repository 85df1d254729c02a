// Windows: ReadDirectoryChangesW on the folder's handle, file names and last writes. It tells
// that a file was written to, not that its writer closed it, so a name written to waits until
// it opens for reading with others denied writing: that fails with a sharing violation for as
// long as any writer holds the file open.
#include <windows.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <memory>

#include "io/folder_watch_system.hpp"
#include "io/windows_api.hpp"

namespace zel {

namespace {

// Room for many changes at once; a change is its header and a name of at most 255 UTF-16 units.
constexpr DWORD buffer_bytes = 64 * 1024;

constexpr DWORD watched_changes = FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_LAST_WRITE;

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

std::uint64_t both(DWORD high, DWORD low) {
    return (std::uint64_t{high} << 32) | low;
}

}  // namespace

struct folder_watch_system {
    std::string folder;
    HANDLE handle = INVALID_HANDLE_VALUE;
    HANDLE done = nullptr;
    OVERLAPPED overlapped{};
    std::unique_ptr<char[]> buffer;
};

namespace {

bool start_read(folder_watch_system& system) {
    ResetEvent(system.done);
    system.overlapped = OVERLAPPED{};
    system.overlapped.hEvent = system.done;
    return ReadDirectoryChangesW(system.handle, system.buffer.get(), buffer_bytes, FALSE,
                                 watched_changes, nullptr, &system.overlapped, nullptr) != 0;
}

// The folder is no longer at its name: removed or moved away, or being removed (a folder
// removed while a handle is open on it is only marked for deletion until the last closes).
bool gone(const folder_watch_system& system) {
    FILE_STANDARD_INFO standard{};
    if (GetFileInformationByHandleEx(system.handle, FileStandardInfo, &standard, sizeof standard) &&
        standard.DeletePending)
        return true;
    // A folder marked for deletion no longer opens.
    const HANDLE again =
        CreateFileW(windows::file_name_of(system.folder).c_str(), FILE_LIST_DIRECTORY,
                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                    FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (again != INVALID_HANDLE_VALUE) {
        CloseHandle(again);
        return false;
    }
    const DWORD error = GetLastError();
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ||
           error == ERROR_ACCESS_DENIED;
}

// The changes of the read that ended, then the next read started. A name written to is only
// `created`: the system does not tell when its writer is done with it.
void take_changes(folder_watch_system& system, std::vector<folder_event>& events) {
    DWORD bytes = 0;
    if (!GetOverlappedResult(system.handle, &system.overlapped, &bytes, FALSE)) {
        const DWORD error = GetLastError();
        if (error == ERROR_NOTIFY_ENUM_DIR) {
            events.push_back({folder_event::kind::overflow});
        } else if (!gone(system)) {
            events.push_back({folder_event::kind::failed, {}, windows::errno_of(error)});
            return;
        }
        bytes = 0;
    } else if (bytes == 0) {
        // More changes than the buffer holds: the system kept none of them.
        events.push_back({folder_event::kind::overflow});
    }
    const char* const buffer = system.buffer.get();
    for (DWORD at = 0; at + sizeof(FILE_NOTIFY_INFORMATION) <= bytes;) {
        FILE_NOTIFY_INFORMATION change;
        std::memcpy(&change, buffer + at, sizeof change);
        const auto* units = reinterpret_cast<const wchar_t*>(
            buffer + at + offsetof(FILE_NOTIFY_INFORMATION, FileName));
        if (change.Action == FILE_ACTION_ADDED || change.Action == FILE_ACTION_MODIFIED ||
            change.Action == FILE_ACTION_RENAMED_NEW_NAME)
            events.push_back({folder_event::kind::created,
                              windows::utf8_of({units, change.FileNameLength / sizeof(wchar_t)})});
        if (change.NextEntryOffset == 0) break;
        at += change.NextEntryOffset;
    }
    if (!start_read(system) && !gone(system))
        events.push_back({folder_event::kind::failed, {}, windows::errno_of(GetLastError())});
}

}  // namespace

namespace folder_system {

// A writer that holds a file open is asked again soon, then less often: a frame closed a moment
// after its last write is taken at once, one held open for long costs a try every 50 ms.
const bool tells_writer_close = false;
const std::chrono::milliseconds first_pause{1};
const std::chrono::milliseconds longest_pause{50};

folder_watch_system* open(const std::string& folder, int& error) {
    auto system = std::make_unique<folder_watch_system>();
    system->folder = folder;
    system->buffer.reset(new char[buffer_bytes]);
    const std::wstring name = windows::file_name_of(folder);
    const DWORD attributes = GetFileAttributesW(name.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        error = windows::errno_of(GetLastError());
        return system.release();
    }
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
        error = ENOTDIR;
        return system.release();
    }
    // Shared for deleting too: the watch must not keep anyone from removing or renaming it.
    system->handle = CreateFileW(
        name.c_str(), FILE_LIST_DIRECTORY, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
        nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OVERLAPPED, nullptr);
    if (system->handle == INVALID_HANDLE_VALUE) {
        error = windows::errno_of(GetLastError());
        return system.release();
    }
    system->done = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    // From here on the system gathers the folder's changes, also while none is being read.
    if (system->done == nullptr || !start_read(*system)) error = windows::errno_of(GetLastError());
    return system.release();
}

void close(folder_watch_system* system) {
    if (system->handle != INVALID_HANDLE_VALUE) {
        CancelIoEx(system->handle, &system->overlapped);
        DWORD ignored = 0;
        if (system->done != nullptr)
            GetOverlappedResult(system->handle, &system->overlapped, &ignored, TRUE);
        CloseHandle(system->handle);
    }
    if (system->done != nullptr) CloseHandle(system->done);
    delete system;
}

void wait(folder_watch_system& system, std::chrono::milliseconds timeout,
          std::vector<folder_event>& events) {
    if (WaitForSingleObject(system.done, static_cast<DWORD>(timeout.count())) == WAIT_OBJECT_0)
        take_changes(system, events);
}

// Changes are taken only as a read ends, in wait().
void read_queued(folder_watch_system&, std::vector<folder_event>&) {}

std::optional<folder_event::kind> end_found(folder_watch_system& system) {
    if (!gone(system)) return std::nullopt;
    return folder_event::kind::removed;
}

// A name is whole once it opens with writers shut out: that fails with a sharing violation for
// as long as any writer holds it open. Gone once it is (a temporary renamed, a file removed), or
// a folder. Another refusal is taken as whole: the conversion says what it is, on the frame's
// line.
look look_at(folder_watch_system& system, const std::string& name, std::uint64_t) {
    const std::wstring path = windows::file_name_of(system.folder + "/" + name);
    const DWORD attributes = GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return {};
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return {};
    const HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        if (error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION)
            return {look::kind::being_written};
        if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return {};
        return {look::kind::whole};
    }
    // The system may report one write twice (a write and the file's creation in separate
    // reads): the version tells the same file taken a moment ago.
    look whole{look::kind::whole};
    BY_HANDLE_FILE_INFORMATION information{};
    if (GetFileInformationByHandle(file, &information)) {
        whole.version = file_version{
            0, both(information.nFileIndexHigh, information.nFileIndexLow),
            both(information.nFileSizeHigh, information.nFileSizeLow),
            static_cast<std::int64_t>(both(information.ftLastWriteTime.dwHighDateTime,
                                           information.ftLastWriteTime.dwLowDateTime))};
    }
    CloseHandle(file);
    return whole;
}

}  // namespace folder_system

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
