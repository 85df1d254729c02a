// Flat-field correction and quantisation: the 8-bit output rows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "core/flat_field.hpp"
#include "core/frame.hpp"

namespace zel {

// Output rows of red-green-blue bytes, top row first.
inline constexpr std::size_t rgb_row_bytes = std::size_t{frame_width} * colour_count;
inline constexpr std::size_t rgb_rows_bytes = rgb_row_bytes * frame_height;

// value * 32768 / gain, truncated and limited to 255; a zero gain gives 0.
constexpr std::uint8_t quantise_channel(std::uint16_t value, std::uint16_t gain) {
    if (gain == 0) return 0;
    const std::uint32_t q = (std::uint32_t{value} << 15U) / gain;
    return static_cast<std::uint8_t>(q < 255U ? q : 255U);
}

// Fills `rows` with the flat-field corrected, quantised channels 0..2 of every cell.
void build_output_rows(const image_plane& plane, const flat_field& gains,
                       std::span<std::uint8_t, rgb_rows_bytes> rows);

}  // namespace zel
