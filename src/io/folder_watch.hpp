// What arrives in a folder while a program watches it: a file whose writer has finished with it
// (closed after writing, renamed or moved in, or linked in whole), the kernel's queue of events
// overflowing, and the folder itself going away; and the folder's files read while no one writes
// them. What the system tells is weighed here once (folder_watch.cpp); the system calls are each
// platform's (folder_watch_system.cpp: inotify; folder_watch_system_windows.cpp:
// ReadDirectoryChangesW).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "io/file_identity.hpp"
#include "io/read_file.hpp"

namespace zel {

// The platform's handles on a watched folder, defined by each platform's file.
struct folder_watch_system;

struct folder_event {
    enum class kind {
        finished,   // `name` was closed after writing, renamed or moved into the folder, or linked
                    // into it whole (a new name that no one has open for writing)
        overflow,   // events were lost: what the folder holds must be looked at again
        removed,    // the folder was removed
        moved,      // the folder was renamed or moved away
        unmounted,  // the file system holding it was unmounted
        replaced,   // its name leads to another folder now (a symbolic link pointed elsewhere)
        failed,     // reading the events failed with `error`
        created,    // inside wait() only: a name made or written to, finished once whole
    };
    kind what = kind::finished;
    std::string name = {};  // of `finished`: its name in the folder, no directory part
    int error = 0;
};

// Whether file name `name` matches the shell pattern `pattern` (fnmatch: '*', '?', "[...]"; a
// leading '.' only matched by a pattern's own leading '.').
bool name_matches(const std::string& pattern, const std::string& name);

// A file of the watched folder as read: the bytes are those of one version, which no one wrote
// while they were read.
struct watched_read {
    prefix_read read;
    // Someone has the file open for writing, or opened it while it was read: nothing is read,
    // and the writer's close is an event of its own.
    bool being_written = false;
    // No lease could be had (a file of another owner, a network file system): the file was read
    // once its size and time stayed the same for settle_time.
    bool settled = false;
    std::optional<file_version> version;  // as read; nullopt where it could not be opened
};

// How long a file that no lease guards must stay unchanged before it is read.
inline constexpr auto settle_time = std::chrono::milliseconds(1000);

class folder_watch {
  public:
    // Starts watching `folder`'s own entries (not its subfolders'); error() says why not. A name
    // created shorter than `complete_bytes` is left to its writer's close.
    explicit folder_watch(const std::string& folder, std::uint64_t complete_bytes = 0);
    ~folder_watch();
    folder_watch(const folder_watch&) = delete;
    folder_watch& operator=(const folder_watch&) = delete;

    // errno when the folder could not be watched, 0 otherwise; and, where a limit of the system
    // refused, which one and how to raise it ("" otherwise).
    int error() const { return error_; }
    std::string limit_hint() const;

    // Whether the folder's name still leads to the folder watched (a symbolic link pointed
    // elsewhere, a folder put in its place).
    bool still_named() const;

    // Reads at most buffer.size() bytes of `name` of the folder watched, never through a link,
    // while no one has it open for writing. `abandoned` is asked while a file settles: true gives
    // it up (taken as still written).
    watched_read read(const std::string& name, std::span<std::uint8_t> buffer,
                      const std::function<bool()>& abandoned = {}) const;

    // "" where every frame's reading is guarded from writers; otherwise why not, said at start.
    std::string unguarded_reason() const;

    // Waits at most `timeout` for events and appends those of one read to `events`; returns
    // sooner when a signal arrives. The buffer read into is the watch's own, of a fixed size.
    // The folder's end (removed, moved, unmounted, replaced) is told once.
    void wait(std::chrono::milliseconds timeout, std::vector<folder_event>& events);

    // `name`, found held by a writer when it was read, looked at at each wait until no writer
    // holds it, then finished: a writer's close may be told before its hold ends (ext4 writes
    // out a truncated file's blocks in between), so no close is left to tell of it.
    void look_again(std::string name);

  private:
    friend class folder_scan;
    struct system_closer {
        void operator()(folder_watch_system* system) const;
    };
    // The names whose writers may still be at them (folder_watch.cpp).
    struct names_waiting;
    void note_end(std::size_t first, std::vector<folder_event>& events);
    void take_written(std::size_t first, std::vector<folder_event>& events);

    std::string folder_;
    std::uint64_t complete_bytes_ = 0;
    int error_ = 0;
    bool ended_ = false;  // the folder's end was told
    std::unique_ptr<names_waiting> waiting_;
    std::unique_ptr<folder_watch_system, system_closer> system_;
};

// A folder's entry names one at a time, "." and ".." left out, without holding them all: a
// folder of a million names costs no more than one of ten.
class folder_scan {
  public:
    // The entries of the folder watched.
    explicit folder_scan(const folder_watch& watch);
    ~folder_scan();
    folder_scan(const folder_scan&) = delete;
    folder_scan& operator=(const folder_scan&) = delete;

    // The next name; nullopt at the end, or when the folder cannot be read.
    std::optional<std::string> next();

  private:
    void* directory_ = nullptr;
};

}  // namespace zel
