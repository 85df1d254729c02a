// The system calls under folder_watch, one file a platform: inotify in folder_watch_system.cpp,
// ReadDirectoryChangesW in folder_watch_system_windows.cpp. What they tell is weighed once, in
// folder_watch.cpp. Private to those three files.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "io/file_identity.hpp"
#include "io/folder_watch.hpp"

namespace zel::folder_system {

// Whether a writer's close is an event of its own (inotify's), or only its writes are (Windows'):
// where it is, a name still written may be left to that event.
extern const bool tells_writer_close;

// How soon a name still written is looked at again, doubling up to the longest; zero for at each
// wait, whenever that comes.
extern const std::chrono::milliseconds first_pause;
extern const std::chrono::milliseconds longest_pause;

// The platform's handles on `folder`, however far they opened; `error` the errno of the first
// that did not, 0 when all did. Never null.
folder_watch_system* open(const std::string& folder, int& error);
void close(folder_watch_system* system);

// Waits at most `timeout` for the system's events and appends them: `finished`, `created` for a
// name that may still be written, `overflow`, `failed`, and the folder's own end.
void wait(folder_watch_system& system, std::chrono::milliseconds timeout,
          std::vector<folder_event>& events);

// Appends the events already queued, without waiting; none where the system queues none.
void read_queued(folder_watch_system& system, std::vector<folder_event>& events);

// How the folder ended, found by looking rather than told: nullopt while its name still leads to
// it.
std::optional<folder_event::kind> end_found(folder_watch_system& system);

// A name the system told of, looked at: gone (removed, renamed, a folder, too short to be a frame
// of `complete_bytes`), still held by a writer, or whole; whole with the file's version where the
// system may tell of one write twice.
struct look {
    enum class kind { gone, being_written, whole } what = kind::gone;
    std::optional<file_version> version = {};
};
look look_at(folder_watch_system& system, const std::string& name, std::uint64_t complete_bytes);

}  // namespace zel::folder_system
