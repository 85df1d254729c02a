#include "apps/zel2rgb/watch_events.hpp"

#include <algorithm>
#include <mutex>
#include <new>
#include <optional>
#include <string_view>
#include <utility>

#include "apps/program_start.hpp"
#include "apps/zel2rgb/result_lines.hpp"
#include "core/error_text.hpp"
#include "core/fault.hpp"
#include "frame/paths.hpp"
#include "io/file_identity.hpp"

namespace zel {

namespace {

bool is_own_file(std::string_view name) {
    // Every format's, not only the one written now: an earlier run's TIFF is no frame either.
    return name.starts_with(".zel2rgb-") || is_picture_name(name);
}

const char* ending_of(folder_event::kind what) {
    switch (what) {
        case folder_event::kind::removed:
            return "removed";
        case folder_event::kind::moved:
            return "moved";
        case folder_event::kind::unmounted:
            return "unmounted";
        case folder_event::kind::replaced:
            return "its name leads to another folder now";
        default:
            return nullptr;
    }
}

}  // namespace

void watcher::offer(const std::string& name, bool catching_up) {
    if (is_own_file(name)) return;
    if (!name_matches(settings_.match, name)) return;
    const std::string path = settings_.prefix + name;
    // The files at the calibration's names now: a replaced one's inode may be a frame's.
    if (const std::optional<file_version> input = version_of(path)) {
        if (input == version_of(settings_.flat_field_path)) return;
        if (settings_.dark_path && input == version_of(*settings_.dark_path)) return;
    }
    try {
        watch_job job;
        job.name = name;
        job.path = path;
        job.output = output_name_of(path, settings_.output_directory, settings_.format);
        job.key = place_key_of(job.output);
        job.catching_up = catching_up;
        std::unique_lock lock(state_.mutex);
        // A writer's news reads the name again: it needs no look of its own.
        if (!catching_up && !state_.held_names.empty()) std::erase(state_.held_names, name);
        // A name in flight converts again after, so that its newest bytes win.
        if (const auto busy = state_.busy_names.find(name); busy != state_.busy_names.end()) {
            busy->second = std::max(busy->second, catching_up ? again::looked_at : again::changed);
            return;
        }
        const auto queued =
            std::find_if(state_.waiting.begin(), state_.waiting.end(),
                         [&](const watch_job& waiting) { return waiting.name == name; });
        if (queued != state_.waiting.end()) {
            queued->catching_up = queued->catching_up && catching_up;
            return;
        }
        if (state_.waiting.size() >= state_.capacity) {
            rescan_ = true;  // the queue is full: this name is found again by the scan
            return;
        }
        job.index = state_.names.index_of(name);
        state_.waiting.push_back(std::move(job));
        state_.work.notify_all();
        // A test build lets a worker take the frame and convert it before the next name.
        if (fault_at(fault_point::hold_offered)) {
            state_.work.wait(lock, [&] {
                return !state_.busy_names.contains(name) &&
                       std::none_of(state_.waiting.begin(), state_.waiting.end(),
                                    [&](const watch_job& waiting) { return waiting.name == name; });
            });
        }
    } catch (const std::bad_alloc&) {
        say_error(state_, message::out_of_memory);  // left to its next event or a rescan
    }
}

bool watcher::scan_some() {
    if (!scanning_ && rescan_ && has_room()) {
        rescan_ = false;
        list_names();
    }
    while (scanning_ && has_room()) {
        if (next_ == names_.size()) {
            scanning_ = false;
            names_.clear();
            names_.shrink_to_fit();
            return true;
        }
        offer(names_[next_++], true);
    }
    return false;
}

bool watcher::take(const std::vector<folder_event>& events) {
    for (const folder_event& event : events) {
        if (event.what == folder_event::kind::finished) {
            offer(event.name, false);
        } else if (event.what == folder_event::kind::overflow) {
            rescan();
        } else {
            const char* ending = ending_of(event.what);
            const std::string reason = ending != nullptr ? ending : error_text(event.error);
            say_error(state_, "ERROR watching " + escaped(settings_.folder) + ": " + reason + "\n");
            return false;
        }
    }
    return true;
}

void watcher::list_names() {
    names_.clear();
    next_ = 0;
    scanning_ = true;
    try {
        folder_scan scan(folder_);
        while (std::optional<std::string> name = scan.next()) {
            if (!is_own_file(*name) && name_matches(settings_.match, *name))
                names_.push_back(std::move(*name));
        }
        std::sort(names_.begin(), names_.end());
    } catch (const std::bad_alloc&) {
        say_error(state_, message::out_of_memory);
    }
}

bool watcher::has_room() {
    const std::lock_guard lock(state_.mutex);
    return state_.waiting.size() < state_.capacity;
}

}  // namespace zel
