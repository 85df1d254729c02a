/*
 * Keeps the stop signal for the drivers to poll, bounds the frames held at once, and words the
 * summary of a run.
 */
#include "apps/zel2rgb/conversion_engine.hpp"

#include <atomic>
#include <cinttypes>
#include <cstdio>

#include "io/stop_signals.hpp"

namespace zel {

namespace {

// Set from the signal handler. One form runs in a process: the batch's and the watch's are one.
std::atomic<int> stop_signal{0};
// A signal handler may not wait for a lock that the interrupted thread could hold.
static_assert(std::atomic<int>::is_always_lock_free);

void request_stop(int signal) {
    stop_signal.store(signal);
}

}  // namespace

// With 4 jobs, 4 * 8 + 16 = 48 frames.
std::size_t frames_held_at_most(std::uint32_t jobs) {
    return std::size_t{jobs} * 8 + 16;
}

void listen_for_stop() {
    stop_requests_to(request_stop);
}

int stop_requested() {
    return stop_signal.load();
}

// The return is reached only when the signal did not end the process: SIGINT, 2, then gives 130.
int status_after_stop(int signal) {
    end_by_signal(signal);
    return 128 + signal;
}

summary_text summary_of(const run_counts& counts) {
    const std::uint64_t frames =
        counts.converted + counts.failed + counts.up_to_date + counts.skipped;
    summary_text summary{};
    int used = std::snprintf(summary.text, sizeof summary.text,
                             "%" PRIu64 " %s: %" PRIu64 " converted, %" PRIu64 " failed", frames,
                             frames == 1 ? "frame" : "frames", counts.converted, counts.failed);
    // Each part is written where the last one ended, so `used` must stay below the size of the
    // text.
    const auto append = [&](const char* format, std::uint64_t count) {
        used += std::snprintf(summary.text + used, sizeof summary.text - used, format, count);
    };
    if (counts.up_to_date != 0) append(", %" PRIu64 " up to date", counts.up_to_date);
    if (counts.skipped != 0) append(", %" PRIu64 " skipped after interrupt", counts.skipped);
    std::snprintf(summary.text + used, sizeof summary.text - used, "\n");
    return summary;
}

}  // namespace zel
