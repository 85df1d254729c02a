// Who answers a stop request (SIGINT, SIGTERM, SIGHUP, a console's Ctrl-C) while a caller has
// asked to stop in its own way: the first goes to the caller; the same signal again within a
// short window is the same request; anything else, or later, ends the process at once. Both
// platforms' handlers decide through it; it holds only lock-free atomics, so a signal handler may
// call it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

namespace zel {

// A repeat of the first stop signal within this time counts as that one. `timeout` signals its
// child and then the child's process group, 0.05–0.4 ms apart (strace, a loaded machine); a
// script that passes a terminal's Ctrl-C on to its child adds the time its trap takes to start.
// Pressing Ctrl-C again, or holding it until the key repeats (250 ms and more), takes longer.
inline constexpr std::chrono::milliseconds repeated_stop_window{200};

class stop_handover {
  public:
    // From now on the first stop request goes to `on_stop` (nullptr: to nobody, every signal
    // ends the process); any earlier request is forgotten.
    void hand_to(void (*on_stop)(int signal)) noexcept {
        taken_signal_.store(0);
        taken_at_ns_.store(0);
        on_stop_.store(on_stop);
    }

    // For a stop signal arriving at `now_ns` (a monotonic clock): true when the caller takes it,
    // as its first request (`on_stop` was called) or as a repeat of it; false when the process
    // is to end by it.
    bool take(int signal, std::int64_t now_ns) noexcept {
        void (*const on_stop)(int) = on_stop_.load();
        if (on_stop == nullptr) return false;
        int taken = 0;
        if (taken_signal_.compare_exchange_strong(taken, signal)) {
            taken_at_ns_.store(now_ns);
            on_stop(signal);
            return true;
        }
        if (taken != signal) return false;
        // 0: the first is being taken on another thread at this very moment.
        const std::int64_t first = taken_at_ns_.load();
        return first == 0 || now_ns - first < window_ns;
    }

  private:
    static constexpr std::int64_t window_ns =
        std::chrono::nanoseconds{repeated_stop_window}.count();
    static_assert(std::atomic<int>::is_always_lock_free &&
                  std::atomic<std::int64_t>::is_always_lock_free);

    std::atomic<void (*)(int)> on_stop_{nullptr};
    std::atomic<int> taken_signal_{0};
    std::atomic<std::int64_t> taken_at_ns_{0};
};

}  // namespace zel
