// Flat-field correction and quantisation: the 8-bit output rows.
#pragma once

#include <bit>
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
// an estimate of 1 / gain from the bits of the float (within 12%) refined by two Newton steps
// (within 0.03%) puts the quotient, limited to 256, within one of the truth, and one step each
// way with exact integer products corrects it. Every product stays below 2^25, value * 32768
// below 2^31; written branch-free so that the compiler vectorises it.
constexpr std::uint8_t quantise_channel(std::uint16_t value, std::uint16_t gain) {
    const std::int32_t g = gain;
    const std::int32_t scaled = std::int32_t{value} << 15U;
    const auto gf = static_cast<float>(g);
    float r = std::bit_cast<float>(0x7EF311C7 - std::bit_cast<std::int32_t>(gf));
    r = r * (2.0F - gf * r);
    r = r * (2.0F - gf * r);
    const float estimate = static_cast<float>(scaled) * r;
    std::int32_t q = static_cast<std::int32_t>(estimate < 256.0F ? estimate : 256.0F);
    q += static_cast<std::int32_t>((q + 1) * g <= scaled);
    q -= static_cast<std::int32_t>(q * g > scaled);
    q = q < 255 ? q : 255;
    return static_cast<std::uint8_t>(q & -static_cast<std::int32_t>(g != 0));
}

// quantise_channel of count channels with their gains, vectorised.
void quantise_channels(const std::uint16_t* values, const std::uint16_t* gains, std::uint8_t* out,
                       std::size_t count);

// Fills `rows` with the flat-field corrected, quantised channels 0..2 of every cell.
void build_output_rows(const image_plane& plane, const flat_field& gains,
                       std::span<std::uint8_t, rgb_rows_bytes> rows);

}  // namespace zel
