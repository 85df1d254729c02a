#include "demosaic/tile_pool.hpp"

#include <new>
#include <system_error>

#include "core/fault.hpp"

namespace zel {

std::uint32_t online_cores() {
    return std::max(1U, std::thread::hardware_concurrency());
}

std::jthread start_thread(std::function<void()> body) {
    // Starting a thread allocates its state, which can fail like any allocation.
    allocation_point(fault_point::worker);
    return std::jthread(std::move(body));
}

namespace {

// Threads each thread starts: thread i starts FAN_OUT * (i + 1) onwards.
constexpr std::uint32_t FAN_OUT = 2;

// Starts thread i, which starts its own threads before its work and joins them after it; false
// when the system refuses it.
bool start_subtree(std::uint32_t i, std::uint32_t count,
                   const std::function<void(std::uint32_t)>& work, const thread_starter& start,
                   std::vector<std::jthread>& into) {
    try {
        into.push_back(start([i, count, work, start] {
            std::vector<std::jthread> children;
            for (std::uint32_t k = 0; k < FAN_OUT; ++k) {
                const std::uint32_t child = FAN_OUT * (i + 1) + k;
                if (child >= count) break;
                // Nothing can reach the caller from here: a refused thread, for whatever
                // reason, leaves its part of the tree to the threads that run.
                try {
                    if (!start_subtree(child, count, work, start, children)) break;
                } catch (const std::bad_alloc&) {
                    break;
                }
            }
            work(i);
        }));
        return true;
    } catch (const std::system_error&) {
        return false;
    }
}

}  // namespace

std::vector<std::jthread> start_workers(std::uint32_t count,
                                        const std::function<void(std::uint32_t)>& work,
                                        const thread_starter& start) {
    std::vector<std::jthread> workers;
    workers.reserve(FAN_OUT);
    for (std::uint32_t i = 0; i < std::min(count, FAN_OUT); ++i) {
        if (!start_subtree(i, count, work, start, workers)) break;
    }
    return workers;
}

}  // namespace zel
