// What the watch's loop, its watcher and its workers share: the settings, the calibration in use,
// the queue of names and what is known of each name.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "apps/zel2rgb/console_lines.hpp"
#include "apps/zel2rgb/frame_report.hpp"
#include "apps/zel2rgb/watch_names.hpp"
#include "io/dark_file.hpp"
#include "io/file_identity.hpp"
#include "io/gain_file.hpp"

namespace zel {

// The gains and the dark that frames are converted with: replaced whole when their files are,
// held by each frame in flight for as long as it needs them.
struct calibration_set {
    gain_file gains;
    std::shared_ptr<const dark_file> dark;
};

struct watch_settings {
    std::string folder;  // as given
    std::string prefix;  // the folder with a separator, to put before a name
    std::string match;   // --match
    std::string output_directory;
    std::string flat_field_path;
    bool flat_named = false;
    std::optional<std::string> dark_path;
    sample_depth depth = sample_depth::eight;
    png_compression compression = png_compression::standard;
    picture_format format = picture_format::png;
    bool quiet = false;
    std::uint32_t jobs = 1;
};

// A name of the folder to convert, waiting for a worker.
struct watch_job {
    std::string name;         // in the folder
    std::string path;         // the folder's prefix and the name, as lines show it
    std::string output;       // the picture's name
    std::string key;          // place_key_of the picture: one conversion of a picture at a time
    std::uint32_t index = 0;  // of the name among those seen
    // From a scan: left alone when its picture is current, or this version of it failed already.
    bool catching_up = false;
};

// What came of a name again while it was converted: nothing, a scan that found it, or an event.
enum class again : std::uint8_t { no, looked_at, changed };

// What the main thread and the workers share, under one lock. The queue is bounded: names that
// come while it is full are not kept, and the folder is scanned again once there is room.
struct watch_state {
    watch_state(std::size_t capacity, console_lines& console)
        : capacity(capacity), console(console) {}

    const std::size_t capacity;
    console_lines& console;
    std::mutex mutex;
    std::condition_variable work;
    std::deque<watch_job> waiting;
    std::unordered_set<std::string> busy_pictures;      // keys of the pictures being made
    std::unordered_map<std::string, again> busy_names;  // the names in flight
    std::uint32_t in_flight = 0;
    bool stopping = false;
    std::shared_ptr<const calibration_set> current;
    // The names seen, their claims and last outcomes: grows by the names, never by their events.
    watch_names names;
    // The version of each name whose last conversion failed, so that a scan does not fail it again.
    std::unordered_map<std::uint32_t, file_version> failed_versions;
    // Names a worker found held by a writer, for the watcher to look at until they are let go.
    std::vector<std::string> held_names;
    bool quiet = false;
    bool unguarded_said = false;
    std::uint64_t finished = 0;
};

inline void say(watch_state& state, std::string text) {
    state.console.post(std::move(text));
}

// A failure or a refusal: on standard error.
inline void say_error(watch_state& state, std::string text) {
    state.console.post_error(std::move(text));
}

}  // namespace zel
