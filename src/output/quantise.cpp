#include "output/quantise.hpp"

#include <array>

#include "core/vector_clones.hpp"

namespace zel {

ZEL_VECTOR_CLONES
void quantise_channels(const std::uint16_t* __restrict values,
                       const std::uint16_t* __restrict gains, std::uint8_t* __restrict out,
                       std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) out[i] = quantise_channel(values[i], gains[i]);
}

ZEL_VECTOR_CLONES
void quantise_channels_16(const std::uint16_t* __restrict values,
                          const std::uint16_t* __restrict gains, std::uint8_t* __restrict out,
                          std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint16_t q = quantise_channel_16(values[i], gains[i]);
        out[2 * i] = static_cast<std::uint8_t>(q >> 8U);
        out[2 * i + 1] = static_cast<std::uint8_t>(q & 0xFFU);
    }
}

namespace {

[[gnu::always_inline]] inline void interleave_body(const std::uint16_t* __restrict red,
                                                   const std::uint16_t* __restrict green,
                                                   const std::uint16_t* __restrict blue,
                                                   std::size_t count,
                                                   std::uint16_t* __restrict out) {
    for (std::size_t i = 0; i < count; ++i) {
        out[3 * i] = red[i];
        out[3 * i + 1] = green[i];
        out[3 * i + 2] = blue[i];
    }
}

}  // namespace

ZEL_VECTOR_CLONES
void interleave_channels(const std::uint16_t* red, const std::uint16_t* green,
                         const std::uint16_t* blue, std::size_t count, std::uint16_t* out) {
    ZEL_VECTOR_CALL(interleave_body, red, green, blue, count, out);
}

void build_output_rows(const image_plane& plane, const flat_field& gains,
                       std::span<std::uint8_t, rgb_rows_bytes> rows) {
    std::array<std::uint16_t, rgb_row_bytes> values{};
    for (std::uint32_t row = 0; row < frame_height; ++row) {
        for (std::uint32_t col = 0; col < frame_width; ++col) {
            for (std::uint32_t k = 0; k < colour_count; ++k)
                values[col * colour_count + k] = plane.at(row, col)[k];
        }
        const std::size_t first = std::size_t{row} * rgb_row_bytes;
        quantise_channels(values.data(), gains.data() + first, rows.data() + first, rgb_row_bytes);
    }
}

}  // namespace zel
