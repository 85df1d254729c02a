// The tiles of a frame shared out among a few threads. Tiles are independent: each reads only the
// sites' own channels, which nothing changes, and their write-back blocks do not overlap.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <thread>
#include <vector>

namespace zel {

// The online cores, at least 1: the default for callers that do not say how many CPUs they may
// use (the command lines do).
std::uint32_t online_cores();

// Hands out bands 0 .. count - 1, each once, in rising order: the top of the frame first.
class band_queue {
  public:
    explicit band_queue(std::uint32_t count) : count_(count) {}

    // The next band, or count() when none is left.
    std::uint32_t take() { return std::min(next_.fetch_add(1, std::memory_order_relaxed), count_); }
    std::uint32_t count() const { return count_; }

  private:
    std::atomic<std::uint32_t> next_{0};
    const std::uint32_t count_;
};

// Starts one thread running `body`; throws std::system_error when the system refuses it.
using thread_starter = std::function<std::jthread(std::function<void()> body)>;

// std::jthread itself. Tests pass a starter that refuses some threads.
std::jthread start_thread(std::function<void()> body);

// Starts up to `count` threads, thread i running work(i). A thread that the system refuses is
// left out, and so are the ones after it: fewer may run, or none.
std::vector<std::jthread> start_workers(std::uint32_t count,
                                        const std::function<void(std::uint32_t)>& work,
                                        const thread_starter& start = start_thread);

}  // namespace zel
