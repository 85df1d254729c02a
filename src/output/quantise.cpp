#include "output/quantise.hpp"

namespace zel {

void build_output_rows(const image_plane& plane, const flat_field& gains,
                       std::span<std::uint8_t, rgb_rows_bytes> rows) {
    const std::uint16_t* gain = gains.data();
    std::uint8_t* out = rows.data();
    for (const cell& pixel : plane.cells) {
        for (std::uint32_t k = 0; k < colour_count; ++k)
            *out++ = quantise_channel(pixel[k], *gain++);
    }
}

}  // namespace zel
