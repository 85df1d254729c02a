#include "demosaic/tile_pool.hpp"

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

std::vector<std::jthread> start_workers(std::uint32_t count,
                                        const std::function<void(std::uint32_t)>& work,
                                        const thread_starter& start) {
    std::vector<std::jthread> workers;
    workers.reserve(count);
    for (std::uint32_t i = 0; i < count; ++i) {
        try {
            workers.push_back(start([work, i] { work(i); }));
        } catch (const std::system_error&) {
            break;  // the threads already running share out the tiles
        }
    }
    return workers;
}

}  // namespace zel
