// The band the tiles never write, completed by plain 3 x 3 averaging.
#include "demosaic/border.hpp"
#include "demosaic/demosaic.hpp"

namespace zel {

namespace {

// Reads only each position's own filter channel and writes only the others, so the tiles, which
// read own channels, may run meanwhile.
void fill_border_cell(image_plane& plane, std::uint32_t row, std::uint32_t col) {
    const auto own_sample = [&plane](std::uint32_t y, std::uint32_t x) {
        return plane.at(y, x)[colour_at(y, x)];
    };
    cell& out = plane.at(row, col);
    const rgb_value colours = border_colours(own_sample, row, col, {out[0], out[1], out[2]});
    const std::uint32_t f = colour_at(row, col);
    for (std::uint32_t c = 0; c < colour_count; ++c) {
        if (c != f) out[c] = colours[c];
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
