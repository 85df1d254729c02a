// Spreading a calibration's independent pieces of work over threads.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <thread>
#include <vector>

#include "demosaic/tile_pool.hpp"

namespace zel {

// Runs body(i, worker) for every i below `count`, each once, on `threads` threads, the caller's
// included; the caller alone when none can be started. `body` must not throw.
inline void share_out(std::uint32_t threads, std::size_t count,
                      const std::function<void(std::size_t, std::uint32_t)>& body) {
    std::atomic<std::size_t> next{0};
    const auto work = [&](std::uint32_t worker) {
        for (std::size_t i = next.fetch_add(1); i < count; i = next.fetch_add(1)) body(i, worker);
    };
    {
        const std::vector<pool_thread> pool =
            start_workers(threads - 1, [&](std::uint32_t w) { work(w + 1); });
        work(0);
    }
}

}  // namespace zel
