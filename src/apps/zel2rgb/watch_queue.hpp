// The watch's queue as the engine's workers take from it: one conversion of a picture at a time,
// a name that comes again while it is converted converted once more after, and which name's
// frame a picture belongs to.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "apps/zel2rgb/watch_state.hpp"
#include "io/folder_watch.hpp"

namespace zel {

// A job as a worker took it: the calibration of that moment, and the threads it may use.
struct taken_watch_job {
    watch_job job;
    std::uint32_t threads = 1;
    std::shared_ptr<const calibration_set> in_use;
};

// What a worker made of a job.
struct job_result {
    std::string line;        // "" for none
    std::string note = {};   // shown under --quiet too: a picture taken over from another name
    bool counted = false;    // a conversion that ran, converted or failed
    bool converted = false;  // its picture is made
    std::optional<file_version> version;
    // Found held by a writer: the watcher looks at it until it is let go, as that writer's close
    // may have been told already.
    bool look_again = false;
};

struct watch_queue {
    watch_state& state;
    const watch_settings& settings;
    const folder_watch& folder;

    // The next job whose picture is not being made; nullopt once the watch stops.
    std::optional<taken_watch_job> take(std::uint32_t worker);
    job_result convert(const taken_watch_job& taken, std::vector<std::uint8_t>& frame_buffer);
    void finish(const taken_watch_job& taken, job_result result);
};

}  // namespace zel
