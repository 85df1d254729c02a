#include "io/folder_watch.hpp"

#include <algorithm>
#include <deque>
#include <utility>

#include "core/fault.hpp"
#include "io/folder_watch_system.hpp"

namespace zel {

namespace {

using clock = std::chrono::steady_clock;

// Names whose writers may still be at them, at most: beyond this many, one more is left to its
// writer's close where the system tells of it (the oldest gives way), and to a scan of the folder
// where it does not.
constexpr std::size_t waiting_at_most = 1024;

// What a file was when it was taken, remembered this long: a change reported late (Windows
// reports a write and the file's creation in separate reads) must not take the same file twice;
// a write after it is a new version.
constexpr auto taken_remembered = std::chrono::seconds(2);
constexpr std::size_t taken_at_most = 1024;

bool ending(const folder_event& event) {
    return event.what == folder_event::kind::removed || event.what == folder_event::kind::moved ||
           event.what == folder_event::kind::unmounted;
}

bool created(const folder_event& event) {
    return event.what == folder_event::kind::created;
}

}  // namespace

struct folder_watch::names_waiting {
    // A name made or written to, looked at again after a growing pause until no writer holds it.
    struct written {
        std::string name;
        clock::time_point next_try;
        std::chrono::milliseconds pause;
        bool untold = false;  // no close is left to tell of it (look_again)
    };
    struct taken {
        std::string name;
        file_version version;
        clock::time_point when;
    };
    std::vector<written> names;
    std::deque<taken> recent;
    bool rescan = false;  // a name to look at again found no room

    void note(std::string name, std::vector<folder_event>& events, bool untold = false) {
        const auto same = std::find_if(names.begin(), names.end(),
                                       [&](const written& w) { return w.name == name; });
        if (same != names.end()) {
            same->pause = folder_system::first_pause;  // written again: its writer is still at it
            same->untold = same->untold || untold;
        } else if (folder_system::tells_writer_close || names.size() < waiting_at_most) {
            names.push_back({std::move(name), {}, folder_system::first_pause, untold});
        } else {
            events.push_back({folder_event::kind::overflow});  // no close will tell of it
        }
    }

    // The wait shortened to the next name's time, where names are looked at on a timer.
    std::chrono::milliseconds until_next(std::chrono::milliseconds timeout) const {
        if (folder_system::first_pause.count() == 0) return timeout;
        const auto now = clock::now();
        for (const written& w : names) {
            const auto until = std::chrono::ceil<std::chrono::milliseconds>(w.next_try - now);
            timeout = std::min(timeout, std::max(until, std::chrono::milliseconds(0)));
        }
        return timeout;
    }

    // Whether `name` at `version` is what was taken under that name a moment ago; if not, it is
    // remembered as taken now.
    bool taken_already(const std::string& name, const file_version& version,
                       clock::time_point now) {
        taken seen{name, version, now};
        while (!recent.empty() &&
               (recent.size() >= taken_at_most || now - recent.front().when > taken_remembered))
            recent.pop_front();
        for (taken& t : recent) {
            if (t.name != name) continue;
            const bool same = t.version == seen.version;
            t = std::move(seen);
            return same;
        }
        recent.push_back(std::move(seen));
        return false;
    }
};

void folder_watch::system_closer::operator()(folder_watch_system* system) const {
    folder_system::close(system);
}

folder_watch::folder_watch(const std::string& folder, std::uint64_t complete_bytes)
    : folder_(folder), complete_bytes_(complete_bytes), waiting_(new names_waiting) {
    system_.reset(folder_system::open(folder, error_));
}

folder_watch::~folder_watch() = default;

void folder_watch::look_again(std::string name) {
    std::vector<folder_event> lost;
    waiting_->note(std::move(name), lost, true);
    if (!lost.empty()) waiting_->rescan = true;
}

void folder_watch::wait(std::chrono::milliseconds timeout, std::vector<folder_event>& events) {
    const std::size_t first = events.size();
    folder_system::wait(*system_, waiting_->until_next(timeout), events);
    note_end(first, events);
    take_written(first, events);
}

// The folder's end told once: by the system, or found by looking.
void folder_watch::note_end(std::size_t first, std::vector<folder_event>& events) {
    const auto told = [&] {
        return std::any_of(events.begin() + static_cast<std::ptrdiff_t>(first), events.end(),
                           ending);
    };
    if (told()) {
        ended_ = true;
    } else if (!ended_) {
        if (const std::optional<folder_event::kind> end = folder_system::end_found(*system_)) {
            // The events of a removal or a move are queued by the time its name is gone.
            folder_system::read_queued(*system_, events);
            if (!told()) events.push_back({*end});
            ended_ = true;
        }
    }
}

// The names made or written to since `first` wait for their writers; those whose time has come
// are looked at, and the whole ones are finished. A name with a later event of its own (closed,
// moved or linked again) is told by that event.
void folder_watch::take_written(std::size_t first, std::vector<folder_event>& events) {
    const auto later_event = [&](const std::string& name, std::size_t after) {
        for (std::size_t j = after; j < events.size(); ++j)
            if (events[j].name == name && !created(events[j])) return true;
        return false;
    };
    for (std::size_t i = first; i < events.size(); ++i) {
        if (!created(events[i]) || later_event(events[i].name, i + 1)) continue;
        waiting_->note(std::string(events[i].name), events);
    }
    std::erase_if(events, created);
    if (std::exchange(waiting_->rescan, false)) events.push_back({folder_event::kind::overflow});
    // Once the folder has ended, no name of it is looked at.
    if (ended_) return;
    const auto now = clock::now();
    std::vector<std::string> whole;
    std::erase_if(waiting_->names, [&](names_waiting::written& w) {
        if (later_event(w.name, first)) return true;
        if (w.next_try > now) return false;
        // A name closed already is a frame whatever its size; its reading says what it is.
        const folder_system::look look =
            folder_system::look_at(*system_, w.name, w.untold ? 0 : complete_bytes_);
        stop_point(fault_point::stop_looked_at);
        switch (look.what) {
            case folder_system::look::kind::gone:
                if (!w.untold) return true;
                [[fallthrough]];
            case folder_system::look::kind::whole:
                if (look.version && waiting_->taken_already(w.name, *look.version, now))
                    return true;
                whole.push_back(std::move(w.name));
                return true;
            case folder_system::look::kind::being_written:
                w.next_try = now + w.pause;
                w.pause = std::min(w.pause * 2, folder_system::longest_pause);
                return false;
        }
        return true;
    });
    if (folder_system::tells_writer_close && waiting_->names.size() > waiting_at_most) {
        // The oldest gives way to its writer's close; one with none to come, to a rescan.
        if (waiting_->names.front().untold) events.push_back({folder_event::kind::overflow});
        waiting_->names.erase(waiting_->names.begin());
    }
    if (whole.empty()) return;
    // The events queued by the look are read too: a writer that closed the file before it has
    // its close among them, which is the event to follow.
    const std::size_t looked = events.size();
    folder_system::read_queued(*system_, events);
    for (std::size_t i = looked; i < events.size(); ++i)
        if (created(events[i])) waiting_->note(std::string(events[i].name), events);
    std::erase_if(events, created);
    for (std::string& name : whole) {
        if (later_event(name, looked)) continue;
        // A test build loses this event as a full queue would.
        if (fault_at(fault_point::watch_overflow)) {
            events.push_back({folder_event::kind::overflow});
        } else {
            events.push_back({folder_event::kind::finished, std::move(name)});
        }
    }
}

}  // namespace zel
