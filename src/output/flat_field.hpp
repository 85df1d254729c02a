// Per-pixel, per-channel flat-field gains and the 8-bit output rows they produce.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "driver/frame.hpp"

namespace zel {

// A gain g scales a channel by 32768 / g: UNITY_GAIN leaves it as it is.
inline constexpr std::uint16_t UNITY_GAIN = 0x8000;

inline constexpr std::size_t flat_field_gains = frame_pixels * colour_count;
// Per pixel red, green, blue as 16-bit little-endian, row 0 first, no header.
inline constexpr std::size_t flat_field_bytes = flat_field_gains * 2;

// Output rows of red-green-blue bytes, top row first.
inline constexpr std::size_t rgb_row_bytes = std::size_t{frame_width} * colour_count;
inline constexpr std::size_t rgb_rows_bytes = rgb_row_bytes * frame_height;

// Gain of channel k at (row, col) has index (row * frame_width + col) * colour_count + k.
using flat_field = std::vector<std::uint16_t>;

flat_field unity_flat_field();
flat_field decode_flat_field(std::span<const std::uint8_t, flat_field_bytes> bytes);

// A view of the gains wherever they are held: a flat_field, or the gain file mapped on a
// little-endian host, whose byte order is the file's.
using gain_span = std::span<const std::uint16_t, flat_field_gains>;
inline gain_span gains_of(const flat_field& gains) {
    return gain_span{gains.data(), flat_field_gains};
}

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
