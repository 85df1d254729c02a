// The tiles of a frame shared out among a few threads. Tiles are independent: each reads only the
// sites' own channels, which nothing changes, and their write-back blocks do not overlap.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include <pthread.h>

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

// A thread of a pool, joined when it is destroyed. Its stack is small: the work needs a few
// kilobytes of it, and glibc keeps only 40 MiB of freed stacks for the next threads, which a pool
// of the default 8 MiB ones overflows, so that every start of the next pool maps its stack anew.
class pool_thread {
  public:
    static constexpr std::size_t STACK_BYTES = std::size_t{1} << 20;

    // Throws std::system_error when the system refuses the thread.
    explicit pool_thread(std::function<void()> body);
    pool_thread(pool_thread&& other) noexcept;
    pool_thread& operator=(pool_thread&&) = delete;
    pool_thread(const pool_thread&) = delete;
    pool_thread& operator=(const pool_thread&) = delete;
    ~pool_thread();

  private:
    pthread_t thread_{};
    bool joinable_ = false;
};

// Starts one thread running `body`; throws std::system_error when the system refuses it.
using thread_starter = std::function<pool_thread(std::function<void()> body)>;

// A pool_thread itself. Tests pass a starter that refuses some threads.
pool_thread start_thread(std::function<void()> body);

// Starts up to `count` threads, thread i running work(i). A thread that the system refuses is
// left out, and so are the ones after it: fewer may run, or none.
std::vector<pool_thread> start_workers(std::uint32_t count,
                                       const std::function<void(std::uint32_t)>& work,
                                       const thread_starter& start = start_thread);

}  // namespace zel
