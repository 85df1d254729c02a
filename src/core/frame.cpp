#include "core/frame.hpp"

namespace zel {

void place_mosaic(raw_frame frame, image_plane& plane) {
    for (std::uint32_t row = 0; row < frame_height; ++row) {
        const std::uint8_t* src = frame.data() + std::size_t{row} * frame_width;
        cell* dst = &plane.at(row, 0);
        for (std::uint32_t col = 0; col < frame_width; ++col) {
            dst[col][colour_at(row, col)] = src[col];
        }
    }
}

}  // namespace zel
