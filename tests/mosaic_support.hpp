// Mosaic planes, same-colour windows and test-name printing shared by the demosaic tests.
#pragma once

#include <concepts>
#include <cstdint>
#include <ostream>
#include <random>
#include <vector>

#include "core/flat_field.hpp"
#include "core/frame.hpp"
#include "demosaic/colour.hpp"
#include "demosaic/reference.hpp"
#include "support.hpp"

namespace zel::test {

// A plane as place_mosaic leaves it for a scene of one colour.
inline image_plane uniform_mosaic(const rgb_value& colour) {
    image_plane plane;
    for (std::uint32_t row = 0; row < frame_height; ++row) {
        for (std::uint32_t col = 0; col < frame_width; ++col) {
            const std::uint32_t own = colour_at(row, col);
            plane.at(row, col)[own] = colour[own];
        }
    }
    return plane;
}

inline image_plane plane_of(const std::vector<std::uint8_t>& frame) {
    image_plane plane;
    place_mosaic(raw_frame{frame.data(), raw_frame_bytes}, plane);
    return plane;
}

inline image_plane random_mosaic(std::uint32_t seed) {
    return plane_of(random_frame(seed));
}

// Gains mostly near unity, some zero, some far off: every branch of the quantisation.
inline flat_field random_gains(std::uint32_t seed) {
    std::mt19937 generator(seed);
    flat_field gains(flat_field_gains);
    for (auto& g : gains) {
        const std::uint32_t pick = generator() % 16;
        g = pick == 0   ? 0
            : pick == 1 ? static_cast<std::uint16_t>(generator())
                        : static_cast<std::uint16_t>(0x6000 + generator() % 0x4000);
    }
    return gains;
}

// Marks slot 3, which nothing may write.
inline void mark_slot_3(image_plane& plane) {
    for (std::size_t i = 0; i < plane.cells.size(); ++i) {
        plane.cells[i][3] = static_cast<std::uint16_t>(0xA000U + i % 4096U);
    }
}

struct window_total {
    std::uint32_t sum = 0;
    std::uint32_t count = 0;
};

// The samples of `channel` in the 3 x 3 window of (row, col) that lies inside the frame.
inline window_total same_colour_window(const image_plane& plane, std::uint32_t row,
                                       std::uint32_t col, std::uint32_t channel) {
    window_total total;
    for (int dy = -1; dy <= 1; ++dy) {
        for (int dx = -1; dx <= 1; ++dx) {
            const int y = static_cast<int>(row) + dy;
            const int x = static_cast<int>(col) + dx;
            if (y < 0 || x < 0 || y >= int{frame_height} || x >= int{frame_width}) continue;
            const auto uy = static_cast<std::uint32_t>(y);
            const auto ux = static_cast<std::uint32_t>(x);
            if (colour_at(uy, ux) != channel) continue;
            total.sum += plane.at(uy, ux)[channel];
            ++total.count;
        }
    }
    return total;
}

}  // namespace zel::test

namespace zel {

// Test names (and CTest's) show an origin or a case's name rather than its bytes.
inline void PrintTo(const tile_origin& origin, std::ostream* os) {
    *os << "(" << origin.top << ", " << origin.left << ")";
}

namespace {

// Each test file's case tables live in its unnamed namespace, which this one joins.
template <class Case>
requires requires(const Case& c) {
    { c.name } -> std::convertible_to<const char*>;
}
void PrintTo(const Case& c, std::ostream* os) {
    *os << c.name;
}

}  // namespace
}  // namespace zel
