// What arrives in a folder while a program watches it: a file whose writer has finished with it
// (closed after writing, or renamed or moved in), the kernel's queue of events overflowing, and
// the folder itself going away. Linux reads inotify (folder_watch.cpp), Windows
// ReadDirectoryChangesW (folder_watch_windows.cpp).
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zel {

struct folder_event {
    enum class kind {
        finished,   // `name` was closed after writing, or renamed or moved into the folder
        overflow,   // events were lost: what the folder holds must be looked at again
        removed,    // the folder was removed
        moved,      // the folder was renamed or moved away
        unmounted,  // the file system holding it was unmounted
        failed,     // reading the events failed with `error`
    };
    kind what = kind::finished;
    std::string name = {};  // of `finished`: its name in the folder, no directory part
    int error = 0;
};

// Whether file name `name` matches the shell pattern `pattern` (fnmatch: '*', '?', "[...]"; a
// leading '.' only matched by a pattern's own leading '.').
bool name_matches(const std::string& pattern, const std::string& name);

class folder_watch {
  public:
    // Starts watching `folder`'s own entries (not its subfolders'); error() says why not.
    explicit folder_watch(const std::string& folder);
    ~folder_watch();
    folder_watch(const folder_watch&) = delete;
    folder_watch& operator=(const folder_watch&) = delete;

    // errno when the folder could not be watched, 0 otherwise.
    int error() const { return error_; }

    // Waits at most `timeout` for events and appends those of one read to `events`; returns
    // sooner when a signal arrives. The buffer read into is the watch's own, of a fixed size.
    void wait(std::chrono::milliseconds timeout, std::vector<folder_event>& events);

  private:
    int fd_ = -1;
    int watch_ = -1;
    int error_ = 0;
    std::unique_ptr<char[]> buffer_;
    // Windows: the folder's handle, the read under way and the names written to that wait for
    // their writers (folder_watch_windows.cpp).
    struct windows_side;
    windows_side* windows_ = nullptr;
};

// A folder's entry names one at a time, "." and ".." left out, without holding them all: a
// folder of a million names costs no more than one of ten.
class folder_scan {
  public:
    explicit folder_scan(const std::string& folder);
    ~folder_scan();
    folder_scan(const folder_scan&) = delete;
    folder_scan& operator=(const folder_scan&) = delete;

    // The next name; nullopt at the end, or when the folder cannot be read.
    std::optional<std::string> next();

  private:
    void* directory_ = nullptr;
};

}  // namespace zel
