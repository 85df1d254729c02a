/*
 * Two per-site passes over the caller's buffers: one scatters raw bytes into the plane's colour
 * slots, the other lowers raw bytes by a dark level.
 */
#include "core/frame.hpp"

#include <algorithm>

#include "core/vector_clones.hpp"

namespace zel {

void place_mosaic(raw_frame frame, image_plane& plane) {
    for (std::uint32_t row = 0; row < frame_height; ++row) {
        const std::uint8_t* src = frame.data() + std::size_t{row} * frame_width;
        cell* dst = &plane.at(row, 0);
        for (std::uint32_t col = 0; col < frame_width; ++col) {
            // The cell's other slots keep what they held. Site (1, 1) shifts the pattern by 6,
            // giving slot 2.
            dst[col][colour_at(row, col)] = src[col];
        }
    }
}

// The compiler checks the overlap once and subtracts 16 or 32 sites an instruction.
ZEL_VECTOR_CLONES
void subtract_dark(std::span<const std::uint8_t> samples, std::span<const std::uint8_t> dark,
                   std::span<std::uint8_t> out) {
    // `out` must hold at least this many bytes; its later sites stay untouched.
    const std::size_t count = std::min(samples.size(), dark.size());
    const std::uint8_t* raw = samples.data();
    const std::uint8_t* offset = dark.data();
    std::uint8_t* site = out.data();
    for (std::size_t i = 0; i < count; ++i) {
        // Without the comparison, 10 - 12 would wrap to 254.
        site[i] = static_cast<std::uint8_t>(raw[i] > offset[i] ? raw[i] - offset[i] : 0);
    }
}

}  // namespace zel
