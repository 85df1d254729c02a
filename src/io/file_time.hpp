// A file's modification time as the converter carries it from its inputs to their picture, the
// way `cp -p` and rsync carry times: the same count on every platform, so that a picture's time
// compares with its sources' whichever side wrote it.
#pragma once

#include <cstdint>

namespace zel {

// Nanoseconds since 1970-01-01 00:00 UTC. Up to the year 2262, which no file here reaches.
using file_time = std::int64_t;

// Windows counts 100 ns units from 1601-01-01; the conversions are exact both ways.
inline constexpr std::int64_t windows_ticks_to_1970 = 116'444'736'000'000'000;

constexpr file_time file_time_of_windows_ticks(std::uint64_t ticks) {
    return (static_cast<std::int64_t>(ticks) - windows_ticks_to_1970) * 100;
}

constexpr std::uint64_t windows_ticks_of(file_time time) {
    // Floored, so that a time between two ticks is the earlier one, as on the way in.
    const std::int64_t ticks = time / 100 - (time % 100 < 0 ? 1 : 0);
    return static_cast<std::uint64_t>(ticks + windows_ticks_to_1970);
}

}  // namespace zel
