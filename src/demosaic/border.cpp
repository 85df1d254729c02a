// The band the tiles never write, completed by plain 3 x 3 averaging. Window positions are
// unsigned, so a neighbour left of column 0 or above row 0 wraps high and fails the bound.
#include "demosaic/demosaic.hpp"

namespace zel {

namespace {

struct window_totals {
    std::array<std::uint32_t, 4> sum{};
    std::array<std::uint32_t, 4> count{};
};

// Reads only each position's own filter channel, which this pass never writes.
window_totals gather_window(const image_plane& plane, std::uint32_t row, std::uint32_t col) {
    window_totals totals;
    for (std::uint32_t y = row - 1; y != row + 2; ++y) {
        for (std::uint32_t x = col - 1; x != col + 2; ++x) {
            if (y >= frame_height || x >= frame_width) continue;
            const std::uint32_t k = colour_at(y, x);
            totals.sum[k] += plane.at(y, x)[k];
            ++totals.count[k];
        }
    }
    return totals;
}

void fill_border_cell(image_plane& plane, std::uint32_t row, std::uint32_t col) {
    const window_totals totals = gather_window(plane, row, col);
    const std::uint32_t f = colour_at(row, col);
    cell& out = plane.at(row, col);
    for (std::uint32_t c = 0; c < colour_count; ++c) {
        if (c != f && totals.count[c] != 0) {
            out[c] = static_cast<std::uint16_t>(totals.sum[c] / totals.count[c]);
        }
    }
}

}  // namespace

void fill_border(image_plane& plane, std::uint32_t border) {
    for (std::uint32_t row = 0; row < frame_height; ++row) {
        for (std::uint32_t col = 0; col < frame_width; ++col) {
            if (col == border && border <= row && row < frame_height - border) {
                col = frame_width - border;
            }
            fill_border_cell(plane, row, col);
        }
    }
}

}  // namespace zel
