/*
 * Decodes the gains from their file bytes and applies them to a picture, one gain for each colour
 * channel of each cell.
 */
#include "output/flat_field.hpp"

namespace zel {

flat_field unity_flat_field() {
    return flat_field(flat_field_gains, UNITY_GAIN);
}

flat_field decode_flat_field(std::span<const std::uint8_t, flat_field_bytes> bytes) {
    flat_field gains(flat_field_gains);
    for (std::size_t i = 0; i < flat_field_gains; ++i) {
        // Low byte first: 0x00 then 0x80 gives 0x8000, the unity gain.
        gains[i] = static_cast<std::uint16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8U));
    }
    return gains;
}

void build_output_rows(const image_plane& plane, const flat_field& gains,
                       std::span<std::uint8_t, rgb_rows_bytes> rows) {
    // Gains and output advance in step, so the gains must follow the cells' order.
    const std::uint16_t* gain = gains.data();
    std::uint8_t* out = rows.data();
    for (const cell& pixel : plane.cells) {
        for (std::uint32_t k = 0; k < colour_count; ++k)
            *out++ = quantise_channel(pixel[k], *gain++);
    }
}

}  // namespace zel
