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

// Bits a channel of the picture has: 8, or 16 for the 8-bit scale times 256, which keeps the
// fraction of a level that the flat-field division brings back.
enum class sample_depth : std::uint32_t { eight = 8, sixteen = 16 };

// The output rows at a depth: 16-bit channels are two bytes, most significant first.
constexpr std::size_t row_bytes_of(sample_depth depth) {
    return depth == sample_depth::sixteen ? 2 * rgb_row_bytes : rgb_row_bytes;
}
constexpr std::size_t rows_bytes_of(sample_depth depth) {
    return row_bytes_of(depth) * frame_height;
}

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

// value * 32768 * 256 / gain, truncated and limited to 65535; a zero gain gives 0. The same
// scale as quantise_channel times 256, so that wherever that gives less than 255 this one
// divided by 256 gives the same level. It clips exactly where value * 128 >= gain; below that
// value is under 512 and every product fits 32 bits unsigned. The two Newton steps of the
// 8-bit path put a quotient below 65536 within one of the truth too, and exact products correct
// it as there: the tests compare every one of the 2^32 (value, gain) pairs with the exact
// quotient.
constexpr std::uint16_t quantise_channel_16(std::uint16_t value, std::uint16_t gain) {
    const std::uint32_t g = gain;
    const std::uint32_t scaled = std::uint32_t{value} << 23U;  // exact wherever it is used
    const auto gf = static_cast<float>(static_cast<std::int32_t>(g));
    float r = std::bit_cast<float>(0x7EF311C7 - std::bit_cast<std::int32_t>(gf));
    r = r * (2.0F - gf * r);
    r = r * (2.0F - gf * r);
    const float estimate = static_cast<float>(std::int32_t{value}) * 8388608.0F * r;
    std::uint32_t q = static_cast<std::uint32_t>(
        static_cast<std::int32_t>(estimate < 65535.0F ? estimate : 65535.0F));
    q += static_cast<std::uint32_t>((q + 1) * g <= scaled);
    q -= static_cast<std::uint32_t>(q * g > scaled);
    const bool clipped = (std::uint32_t{value} << 7U) >= g;
    q = clipped ? 65535U : q;
    return static_cast<std::uint16_t>(q & (0U - static_cast<std::uint32_t>(g != 0)));
}

// quantise_channel of count channels with their gains, vectorised: in AVX2 intrinsics where the
// processor has them, else the compiler's loop (quantise_channels_plain).
void quantise_channels(const std::uint16_t* values, const std::uint16_t* gains, std::uint8_t* out,
                       std::size_t count);

void quantise_channels_plain(const std::uint16_t* values, const std::uint16_t* gains,
                             std::uint8_t* out, std::size_t count);

// quantise_channel_16 of count channels, each written as two bytes, most significant first (as
// PNG stores them), vectorised.
void quantise_channels_16(const std::uint16_t* values, const std::uint16_t* gains,
                          std::uint8_t* out, std::size_t count);

// The channels of `count` pixels from three rows, one a channel, interleaved red, green, blue
// into `out`, as the quantisation and the PNG rows take them; vectorised.
void interleave_channels(const std::uint16_t* red, const std::uint16_t* green,
                         const std::uint16_t* blue, std::size_t count, std::uint16_t* out);

// Fills `rows` with the flat-field corrected, quantised channels 0..2 of every cell.
void build_output_rows(const image_plane& plane, const flat_field& gains,
                       std::span<std::uint8_t, rgb_rows_bytes> rows);

}  // namespace zel
