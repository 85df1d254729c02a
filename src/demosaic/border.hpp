// The window means of the border fill, over any store of own-channel samples: the plane for
// fill_border, the frame bytes for the converter's row pipeline.
#pragma once

#include <array>
#include <cstdint>

#include "core/frame.hpp"
#include "demosaic/colour.hpp"

namespace zel {

// The counts of one channel's sites in a 3 x 3 window: 1 to 5.
inline constexpr std::uint32_t MAX_WINDOW_COUNT = 5;

// sum / count for count 1 .. MAX_WINDOW_COUNT and a sum of that many 16-bit samples, without a
// division: (sum * ceil(2^21 / count)) >> 21 is exact there.
constexpr std::uint32_t window_mean(std::uint32_t sum, std::uint32_t count) {
    constexpr std::uint64_t reciprocal[MAX_WINDOW_COUNT + 1] = {0,      1U << 21U, 1U << 20U,
                                                                699051, 1U << 19U, 419431};
    return static_cast<std::uint32_t>((sum * reciprocal[count]) >> 21U);
}

// The colours fill_border gives cell (row, col): in each channel other than the cell's own, the
// truncated mean of that channel's samples in the 3 x 3 window, or what `held` has there when
// the window has none; the own channel as `held` has it. sample(y, x) is the own-channel sample
// of site (y, x). Window positions are unsigned, so a neighbour left of column 0 or above row 0
// wraps high and fails the bound.
template <typename Sample>
rgb_value border_colours(const Sample& sample, std::uint32_t row, std::uint32_t col,
                         rgb_value held) {
    std::array<std::uint32_t, 4> sum{};
    std::array<std::uint32_t, 4> count{};
    for (std::uint32_t y = row - 1; y != row + 2; ++y) {
        for (std::uint32_t x = col - 1; x != col + 2; ++x) {
            if (y >= frame_height || x >= frame_width) continue;
            const std::uint32_t k = colour_at(y, x);
            sum[k] += sample(y, x);
            ++count[k];
        }
    }
    const std::uint32_t f = colour_at(row, col);
    for (std::uint32_t c = 0; c < colour_count; ++c) {
        if (c != f && count[c] != 0)
            held[c] = static_cast<std::uint16_t>(window_mean(sum[c], count[c]));
    }
    return held;
}

// border_colours of a cell whose window lies wholly inside the frame, where the Bayer layout fixes
// the counts: beside a red or blue site four greens (left, right, above, below) and four of the
// third colour on the diagonals; beside a green site two of the row's other colour (left and
// right) and two of the column's (above and below). The means are then shifts, as window_mean
// gives them for counts of 4 and 2.
template <typename Sample>
rgb_value inner_border_colours(const Sample& sample, std::uint32_t row, std::uint32_t col,
                               rgb_value held) {
    static_assert(cfa_pattern == 0x94949494, "the fixed counts assume the RGGB layout");
    const auto at = [&sample](std::uint32_t y, std::uint32_t x) {
        return std::uint32_t{sample(y, x)};
    };
    const std::uint32_t beside = at(row, col - 1) + at(row, col + 1);
    const std::uint32_t across = at(row - 1, col) + at(row + 1, col);
    if (colour_at(row, col) == green) {
        held[colour_at(row, col - 1)] = static_cast<std::uint16_t>(beside >> 1U);
        held[colour_at(row - 1, col)] = static_cast<std::uint16_t>(across >> 1U);
    } else {
        const std::uint32_t diagonals = at(row - 1, col - 1) + at(row - 1, col + 1) +
                                        at(row + 1, col - 1) + at(row + 1, col + 1);
        held[green] = static_cast<std::uint16_t>((beside + across) >> 2U);
        held[colour_at(row - 1, col - 1)] = static_cast<std::uint16_t>(diagonals >> 2U);
    }
    return held;
}

// The colours fill_border gives border cell (row, col) of a zeroed plane with the mosaic placed:
// its own sample, the window means elsewhere. Only the cells of the frame's outermost rows and
// columns have windows cut by its edge.
template <typename Sample>
rgb_value border_cell_colours(const Sample& sample, std::uint32_t row, std::uint32_t col) {
    rgb_value held{};
    held[colour_at(row, col)] = sample(row, col);
    const bool inner = row - 1 < frame_height - 2 && col - 1 < frame_width - 2;
    return inner ? inner_border_colours(sample, row, col, held)
                 : border_colours(sample, row, col, held);
}

// Calls visit(row, col) for every cell of rows first .. end - 1 inside the border band (of
// `width` cells at each edge), row by row, left to right.
template <typename Visit>
void for_border_cells(std::uint32_t first, std::uint32_t end, std::uint32_t width, Visit visit) {
    for (std::uint32_t row = first; row < end; ++row) {
        const bool band_row = row < width || row >= frame_height - width;
        for (std::uint32_t col = 0; col < frame_width; ++col) {
            if (!band_row && col == width) col = frame_width - width;
            visit(row, col);
        }
    }
}

}  // namespace zel
