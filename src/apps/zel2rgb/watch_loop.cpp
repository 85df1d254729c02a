#include "apps/zel2rgb/watch_loop.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "apps/program_start.hpp"
#include "apps/zel2rgb/conversion_engine.hpp"
#include "apps/zel2rgb/result_lines.hpp"
#include "apps/zel2rgb/watch_calibration.hpp"
#include "apps/zel2rgb/watch_events.hpp"
#include "apps/zel2rgb/watch_queue.hpp"
#include "core/error_text.hpp"
#include "core/frame.hpp"
#include "io/console.hpp"
#include "io/folder_watch.hpp"
#include "io/stale_temporaries.hpp"
#include "io/temporaries.hpp"

namespace zel {

namespace {

// How often a watch with nothing arriving looks at the stop request and the gain file; and, while
// names of a scan wait for room in the queue, how soon it looks for room again.
constexpr auto idle_wait = std::chrono::milliseconds(100);
constexpr auto scan_wait = std::chrono::milliseconds(2);

// At the end, how long the lines still waiting may take to reach a console: one that takes no
// bytes must not keep a stopped watch from ending.
constexpr auto console_patience = std::chrono::milliseconds(700);

// Ends the process without waiting for a console that takes no bytes: exit() would flush it.
[[noreturn]] void end_now(int status) {
    std::_Exit(status);
}

// The names workers found held by a writer, given to the folder watch to look at until they are
// let go; one queued or in flight again meanwhile is read again anyway.
void look_again_at_held(watch_state& state, folder_watch& watch) {
    std::vector<std::string> held;
    {
        const std::lock_guard lock(state.mutex);
        held.swap(state.held_names);
        std::erase_if(held, [&](const std::string& name) {
            return state.busy_names.contains(name) ||
                   std::any_of(state.waiting.begin(), state.waiting.end(),
                               [&](const watch_job& job) { return job.name == name; });
        });
    }
    for (std::string& name : held) watch.look_again(std::move(name));
}

// Until a stop request, status_success, or the folder's end, status_failure.
int watch_until_stopped(watch_state& state, const watch_settings& settings, folder_watch& watch,
                        calibration_files& files) {
    watcher frames(state, settings, watch);
    bool ready = false;
    std::vector<folder_event> events;
    while (stop_requested() == 0) {
        if (frames.scan_some() && !ready) {
            ready = true;
            say(state,
                "watching " + escaped(settings.folder) + " for " + escaped(settings.match) + "\n");
        }
        events.clear();
        watch.wait(frames.scan_pending() ? scan_wait : idle_wait, events);
        files.check(state);
        if (!frames.take(events)) return status_failure;
        look_again_at_held(state, watch);
        const std::lock_guard lock(state.mutex);
        state.console.progress(state.finished,
                               state.finished + state.waiting.size() + state.in_flight);
    }
    return status_success;
}

}  // namespace

int watch_folder(const watch_settings& settings) {
    const std::string shown = escaped(settings.folder);
    folder_watch watch(settings.folder, raw_frame_bytes);
    if (watch.error() != 0) {
        const std::string hint = watch.limit_hint();
        print_error("ERROR watching " + shown + ": " +
                    (hint.empty() ? error_text(watch.error()) : hint) + "\n");
        return status_bad_input;
    }
    // Left unreleased where its writer is stuck on the console: it runs on as the process ends.
    auto owned_console = std::make_unique<console_lines>(standard_error_is_terminal());
    console_lines* const console = owned_console.get();
    watch_state state(frames_held_at_most(settings.jobs), *console);
    state.quiet = settings.quiet;
    calibration_files files(settings);
    if (const std::string refusal = files.start(state); !refusal.empty()) {
        print_error(refusal);
        return status_bad_input;
    }
    std::fflush(stdout);
    static_cast<void>(reserve_temporaries(settings.jobs));
    // What killed runs left where the pictures go.
    static_cast<void>(remove_stale_temporaries(
        settings.output_directory.empty() ? settings.folder : settings.output_directory));
    listen_for_stop();
    try {
        console->start();
    } catch (const std::system_error&) {
        print_error(message::out_of_memory);
        return status_failure;
    }
    if (const std::string why = watch.unguarded_reason(); !why.empty())
        say(state,
            "no leases on " + shown + " (" + why + "): frames are taken once unchanged for 1 s\n");

    watch_queue queue{state, settings, watch};
    std::vector<std::jthread> workers = start_workers(queue, settings.jobs);
    if (workers.empty()) {
        say_error(state, message::out_of_memory);
        if (!console->finish(console_patience)) {
            static_cast<void>(owned_console.release());
            end_now(status_failure);
        }
        return status_failure;
    }

    const int status = watch_until_stopped(state, settings, watch, files);
    {
        const std::lock_guard lock(state.mutex);
        state.stopping = true;
        state.work.notify_all();
    }
    for (std::jthread& worker : workers) worker.join();
    say(state, summary_of({state.names.converted(), state.names.failed()}).text);
    const bool written = console->finish(console_patience);
    if (!written) static_cast<void>(owned_console.release());
    if (const int signal = stop_requested(); signal != 0) return status_after_stop(signal);
    if (!written) end_now(status);
    return status;
}

}  // namespace zel
