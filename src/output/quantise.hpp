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

// value * 32768 / gain, truncated and limited to 255; a zero gain gives 0. Without a division:
// the result is the largest q <= 255 with q * gain <= value * 32768, found bit by bit from the
// top. Signed, and with masks rather than selects, so that the compiler vectorises it; every
// product stays below 2^24 and value * 32768 below 2^31.
constexpr std::uint8_t quantise_channel(std::uint16_t value, std::uint16_t gain) {
    const std::int32_t scaled = std::int32_t{value} << 15U;
    const std::int32_t g = gain;
    std::int32_t q = 0;
#pragma GCC unroll 8
    for (std::int32_t bit = 128; bit != 0; bit >>= 1) {
        q |= bit & -static_cast<std::int32_t>((q | bit) * g <= scaled);
    }
    return static_cast<std::uint8_t>(q & -static_cast<std::int32_t>(g != 0));
}

// quantise_channel of count channels with their gains, vectorised.
void quantise_channels(const std::uint16_t* values, const std::uint16_t* gains, std::uint8_t* out,
                       std::size_t count);

// Fills `rows` with the flat-field corrected, quantised channels 0..2 of every cell.
void build_output_rows(const image_plane& plane, const flat_field& gains,
                       std::span<std::uint8_t, rgb_rows_bytes> rows);

}  // namespace zel
