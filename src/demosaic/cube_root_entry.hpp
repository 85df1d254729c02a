// One entry of the CIELab companding table: f(i / 65535). Shared by the run-time builder and the
// build-time generator of the table that the fast path reads, so both use the same formula.
#pragma once

#include <cmath>
#include <cstdint>

namespace zel {

inline float cube_root_entry(std::uint32_t i) {
    // Below this f(t) leaves the cube root for its linear segment (CIELab's (6/29)^3).
    constexpr double linear_limit = 0.008856;
    constexpr double linear_slope = 7.787;
    constexpr double linear_offset = 16.0 / 116.0;
    constexpr double one_third = 1.0 / 3.0;
    constexpr double table_step = 1.0 / 65535.0;
    const double r = i * table_step;
    const double value =
        r > linear_limit ? std::pow(r, one_third) : r * linear_slope + linear_offset;
    return static_cast<float>(value);
}

}  // namespace zel
