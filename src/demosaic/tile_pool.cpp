#include "demosaic/tile_pool.hpp"

#include <system_error>

namespace zel {

std::uint32_t default_worker_count(std::uint32_t tiles, std::uint32_t busy_cores) {
    const std::uint32_t cores = std::thread::hardware_concurrency();
    const std::uint32_t free_cores = cores > busy_cores ? cores - busy_cores : 0;
    return std::max(1U, std::min(free_cores, tiles));
}

std::jthread start_thread(std::function<void()> body) {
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
