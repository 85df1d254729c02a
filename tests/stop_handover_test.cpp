// Who takes a stop request while a batch stops in its own way: the first and its quick repeats
// go to the batch, anything else ends the process.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdint>
#include <vector>

#include "io/stop_handover.hpp"

namespace zel {
namespace {

std::vector<int> stops_seen;

void record_stop(int signal) {
    stops_seen.push_back(signal);
}

TEST(StopHandover, TheFirstRequestAndItsRepeatsWithinTheWindowAreOne) {
    constexpr std::int64_t window_ms = repeated_stop_window.count();
    struct arrival {
        int signal;
        std::int64_t ms;  // after the first
        bool taken;
    };
    struct handover_case {
        const char* label;
        std::vector<arrival> arrivals;
    };
    const handover_case cases[] = {
        {"one signal", {{SIGINT, 0, true}}},
        {"the same signal twice at once", {{SIGTERM, 0, true}, {SIGTERM, 0, true}}},
        {"a repeat just inside the window",
         {{SIGINT, 0, true}, {SIGINT, 1, true}, {SIGINT, window_ms - 1, true}}},
        {"the same signal once the window is over",
         {{SIGINT, 0, true}, {SIGINT, window_ms, false}}},
        {"the window runs from the first, not from a repeat",
         {{SIGTERM, 0, true}, {SIGTERM, window_ms / 2, true}, {SIGTERM, window_ms + 1, false}}},
        {"another stop signal at once", {{SIGINT, 0, true}, {SIGTERM, 1, false}}},
    };
    constexpr std::int64_t start_ns = 5'000'000'000;  // any monotonic time
    for (const handover_case& c : cases) {
        stop_handover handover;
        handover.hand_to(record_stop);
        stops_seen.clear();
        for (const arrival& a : c.arrivals) {
            EXPECT_EQ(handover.take(a.signal, start_ns + a.ms * 1'000'000), a.taken)
                << c.label << ": signal " << a.signal << " after " << a.ms << " ms";
        }
        EXPECT_EQ(stops_seen, std::vector<int>{c.arrivals.front().signal}) << c.label;
    }
}

TEST(StopHandover, NobodyToHandToEndsTheProcessAndANewCallerStartsAfresh) {
    stop_handover handover;
    EXPECT_FALSE(handover.take(SIGINT, 1'000'000));
    handover.hand_to(record_stop);
    stops_seen.clear();
    EXPECT_TRUE(handover.take(SIGINT, 2'000'000));
    handover.hand_to(nullptr);
    EXPECT_FALSE(handover.take(SIGINT, 2'000'001));
    // Handed over again, long after: the earlier request is forgotten.
    handover.hand_to(record_stop);
    EXPECT_TRUE(handover.take(SIGTERM, 90'000'000'000));
    EXPECT_EQ(stops_seen, (std::vector<int>{SIGINT, SIGTERM}));
}

}  // namespace
}  // namespace zel
