// Shared by the batch and the watch on purpose: the engine both drive. Workers that take frames
// from a driver's queue and convert each wholly on one thread, the bound on frames held at once,
// the stop request, and the summary. The queues themselves stay with their drivers: the batch's
// keeps list order and retries, the watch's one conversion of a picture at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "core/fault.hpp"

namespace zel {

// Frames admitted but not yet done, at most: it bounds the names and lines held, whatever the
// length of the list or the rate of arrivals, and lets a slow frame hold up the console without
// holding up the workers.
std::size_t frames_held_at_most(std::uint32_t jobs);

// From here on, the first SIGINT, SIGTERM or SIGHUP is kept, for stop_requested().
void listen_for_stop();
// The signal that asked the run to stop, 0 while none has.
int stop_requested();
// Ends the process as `signal` would have, when it can; otherwise the shell's status for it.
int status_after_stop(int signal);

// A thread running `body`, or none where the system refuses one (threads, memory).
template <typename Body>
std::optional<std::jthread> started_thread(Body body) {
    try {
        // Starting a thread allocates its state, which can fail like any allocation.
        allocation_point(fault_point::worker);
        return std::jthread(std::move(body));
    } catch (const std::system_error&) {
        return std::nullopt;
    } catch (const std::bad_alloc&) {
        return std::nullopt;
    }
}

// A worker's life: a frame at a time from `queue`, each converted wholly on this thread into one
// frame buffer kept throughout, its result handed back, until the queue has no more for it.
//   queue.take(worker) -> std::optional<job>, waiting for one;
//   queue.convert(job, frame_buffer) -> result, outside the queue's lock;
//   queue.finish(job, result).
template <typename Queue>
void work_through(Queue& queue, std::uint32_t worker) {
    std::vector<std::uint8_t> frame_buffer;
    while (auto job = queue.take(worker)) queue.finish(*job, queue.convert(*job, frame_buffer));
}

// Up to `count` workers on `queue`, numbered from 0; fewer, or none, where the system refuses a
// thread: those already running take every frame.
template <typename Queue>
std::vector<std::jthread> start_workers(Queue& queue, std::uint32_t count) {
    std::vector<std::jthread> workers;
    workers.reserve(count);
    for (std::uint32_t i = 0; i < count; ++i) {
        std::optional<std::jthread> worker =
            started_thread([&queue, i] { work_through(queue, i); });
        if (!worker) break;
        workers.push_back(std::move(*worker));
    }
    return workers;
}

struct run_counts {
    std::uint64_t converted = 0, failed = 0, up_to_date = 0, skipped = 0;
};

// "12 frames: 10 converted, 2 failed", and ", N up to date" and ", N skipped after interrupt"
// where there are any, with its line end. Takes no memory: it is also the line after a failed
// allocation.
struct summary_text {
    char text[192];
};
summary_text summary_of(const run_counts& counts);

}  // namespace zel
