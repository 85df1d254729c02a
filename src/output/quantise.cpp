/*
 * Turns 16-bit channel values and their flat-field gains into output bytes, with the scalar
 * functions of the header as the result the AVX2 path has to match. build_output_rows copies a
 * plane row by row into interleaved channels and passes each row to quantise_channels, which takes
 * the AVX2 kernel where it is built and the processor has it, else the plain loop. The 16-bit
 * kernel and the interleaving work on rows their caller supplies. Each output row depends on its
 * own values and gains alone.
 */
#include "output/quantise.hpp"

#include <array>

#include "core/vector_clones.hpp"

#if ZEL_AVX2_KERNELS
#include <immintrin.h>
#endif

namespace zel {

// __restrict promises that `out` overlaps neither input, so the loop can be vectorised without
// overlap checks; quantising in place would break that promise.
ZEL_VECTOR_CLONES
void quantise_channels_plain(const std::uint16_t* __restrict values,
                             const std::uint16_t* __restrict gains, std::uint8_t* __restrict out,
                             std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) out[i] = quantise_channel(values[i], gains[i]);
}

#if ZEL_AVX2_KERNELS
namespace {

// Zero extension keeps values up to 65535 positive in the signed 32-bit lanes; the load needs no
// alignment.
ZEL_AVX2_TARGET inline __m256i widened(const std::uint16_t* p) {
    return _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
}

// quantise_channel of eight channels, lane by lane: the same float operations in the same order
// (no fused multiply-add), the same integer corrections.
ZEL_AVX2_TARGET inline __m256i quantised_eight(const std::uint16_t* values,
                                               const std::uint16_t* gains) {
    const __m256i g = widened(gains);
    const __m256i scaled = _mm256_slli_epi32(widened(values), 15);
    const __m256 gf = _mm256_cvtepi32_ps(g);
    const __m256 two = _mm256_set1_ps(2.0F);
    // Subtracting the float's bits roughly negates its exponent, a first guess at 1 / g. Each step
    // below squares the relative error: for g = 32768 it goes from about 0.05 to 0.0026 to
    // 0.0000065.
    __m256 r = _mm256_castsi256_ps(
        _mm256_sub_epi32(_mm256_set1_epi32(0x7EF311C7), _mm256_castps_si256(gf)));
    r = _mm256_mul_ps(r, _mm256_sub_ps(two, _mm256_mul_ps(gf, r)));
    r = _mm256_mul_ps(r, _mm256_sub_ps(two, _mm256_mul_ps(gf, r)));
    // A zero gain has driven r to infinity by now, so a zero value gives not-a-number here and any
    // other value infinity.
    const __m256 estimate = _mm256_mul_ps(_mm256_cvtepi32_ps(scaled), r);
    // min returns its second operand where the first is not a number, as the comparison there
    // gives 256.
    __m256i q = _mm256_cvttps_epi32(_mm256_min_ps(estimate, _mm256_set1_ps(256.0F)));
    // A comparison yields -1 where it holds, so adding its mask takes one off without a branch.
    // Value 100 with gain 32768 estimates 99.9993, cut to 99; 100 * 32768 does not exceed scaled,
    // so q becomes the exact 100.
    const __m256i one = _mm256_set1_epi32(1);
    // Up by one unless (q + 1) g > scaled; then down by one where q g > scaled.
    q = _mm256_add_epi32(
        _mm256_add_epi32(q, one),
        _mm256_cmpgt_epi32(_mm256_mullo_epi32(_mm256_add_epi32(q, one), g), scaled));
    q = _mm256_add_epi32(q, _mm256_cmpgt_epi32(_mm256_mullo_epi32(q, g), scaled));
    q = _mm256_min_epi32(q, _mm256_set1_epi32(255));
    // Without this mask a zero gain would come out as 255, since its quotient was limited rather
    // than cleared.
    return _mm256_andnot_si256(_mm256_cmpeq_epi32(g, _mm256_setzero_si256()), q);
}

ZEL_AVX2_TARGET void quantise_channels_avx2(const std::uint16_t* values, const std::uint16_t* gains,
                                            std::uint8_t* out, std::size_t count) {
    constexpr std::size_t step = 16;
    std::size_t i = 0;
    // Stops before a partial block, so nothing past `count` is read or written; a full row of 1920
    // channels is 120 whole blocks.
    for (; i + step <= count; i += step) {
        const __m256i low = quantised_eight(values + i, gains + i);
        const __m256i high = quantised_eight(values + i + 8, gains + i + 8);
        // Packed within each 128-bit half (low 0-3, high 0-3 | low 4-7, high 4-7), the quarters
        // put in order, then to bytes.
        const __m256i words = _mm256_permute4x64_epi64(_mm256_packus_epi32(low, high), 0xD8);
        _mm_storeu_si128(
            reinterpret_cast<__m128i*>(out + i),
            _mm_packus_epi16(_mm256_castsi256_si128(words), _mm256_extracti128_si256(words, 1)));
    }
    for (; i < count; ++i) out[i] = quantise_channel(values[i], gains[i]);
}

}  // namespace
#endif

void quantise_channels(const std::uint16_t* values, const std::uint16_t* gains, std::uint8_t* out,
                       std::size_t count) {
#if ZEL_AVX2_KERNELS
    if (machine_has_avx2()) {
        quantise_channels_avx2(values, gains, out, count);
        return;
    }
#endif
    quantise_channels_plain(values, gains, out, count);
}

ZEL_VECTOR_CLONES
void quantise_channels_16(const std::uint16_t* __restrict values,
                          const std::uint16_t* __restrict gains, std::uint8_t* __restrict out,
                          std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        // Value 100 with gain 40000 gives 20971, or 0x51EB: the bytes 0x51 and 0xEB. The first,
        // 81, is what quantise_channel gives. Shifting fixes the byte order whatever the machine's
        // own; `out` needs 2 * count bytes.
        const std::uint16_t q = quantise_channel_16(values[i], gains[i]);
        out[2 * i] = static_cast<std::uint8_t>(q >> 8U);
        out[2 * i + 1] = static_cast<std::uint8_t>(q & 0xFFU);
    }
}

namespace {

// Forced inline so that the loop is compiled for the instruction set of the function it lands in.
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
    // One row's buffer serves the whole frame, since each pass overwrites every element.
    std::array<std::uint16_t, rgb_row_bytes> values{};
    for (std::uint32_t row = 0; row < frame_height; ++row) {
        for (std::uint32_t col = 0; col < frame_width; ++col) {
            for (std::uint32_t k = 0; k < colour_count; ++k)
                values[col * colour_count + k] = plane.at(row, col)[k];
        }
        // The same offset serves gains and output, as both are laid out like the rows: row 2
        // starts at 3840.
        const std::size_t first = std::size_t{row} * rgb_row_bytes;
        quantise_channels(values.data(), gains.data() + first, rows.data() + first, rgb_row_bytes);
    }
}

}  // namespace zel
