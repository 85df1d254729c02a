/*
 * Works out PNG row filters: what each of the five would cost on a row, which is cheapest, and the
 * filtered bytes. A row goes through png_filter_costs_of, then choose_png_filter, then
 * apply_png_filter. With SSE2 the first and last take sixteen bytes at a time and leave the row's
 * ends to the byte-by-byte helpers; without it they call the plain versions, and both ways must
 * give identical results. Neighbours are read from the unfiltered rows, so no byte waits on
 * another's result, which is what lets sixteen go together.
 */
#include "output/png_filter.hpp"

#include <cstdlib>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace zel {

namespace {

// A filtered byte's weight in libpng's sum: its distance from zero read as a signed byte.
unsigned byte_cost(unsigned v) {
    // 0xFE counts as -2 and costs 2; 0x80 costs the most, 128.
    return v < 128 ? v : 256 - v;
}

unsigned paeth_predictor(int a, int b, int c) {
    // With p = a + b - c, these are p's distances from a, b and c. For a = 10, b = 20, c = 12, p
    // is 18 and the distances are 8, 2 and 6, so b is taken.
    const int pa = std::abs(b - c);
    const int pb = std::abs(a - c);
    const int pc = std::abs(a + b - 2 * c);
    // Ties go to a, then b, then c; a PNG reader undoes the filter with the same order, so it
    // cannot change.
    return static_cast<unsigned>(pa <= pb && pa <= pc ? a : pb <= pc ? b : c);
}

// Adds the bytes [from, to) to `costs`; a, b, c are the left, upper and upper-left neighbours
// (zero left of the row's first pixel).
void add_plain_costs(png_filter_costs& costs, const std::uint8_t* row, const std::uint8_t* above,
                     std::size_t pixel_bytes, std::size_t from, std::size_t to) {
    for (std::size_t i = from; i < to; ++i) {
        const int x = row[i];
        const int a = i >= pixel_bytes ? row[i - pixel_bytes] : 0;
        const int b = above[i];
        const int c = i >= pixel_bytes ? above[i - pixel_bytes] : 0;
        costs[0] += byte_cost(static_cast<unsigned>(x));
        // Differences wrap modulo 256: 3 - 5 becomes 0xFE, which costs 2.
        costs[1] += byte_cost(static_cast<unsigned>(x - a) & 0xff);
        costs[2] += byte_cost(static_cast<unsigned>(x - b) & 0xff);
        costs[3] += byte_cost(static_cast<unsigned>(x - (a + b) / 2) & 0xff);
        costs[4] += byte_cost((static_cast<unsigned>(x) - paeth_predictor(a, b, c)) & 0xff);
    }
}

// Filters the bytes [from, to) of `row` into `out`, neighbours as above.
void apply_plain(png_row_filter filter, const std::uint8_t* row, const std::uint8_t* above,
                 std::size_t pixel_bytes, std::size_t from, std::size_t to, std::uint8_t* out) {
    for (std::size_t i = from; i < to; ++i) {
        const int x = row[i];
        const int a = i >= pixel_bytes ? row[i - pixel_bytes] : 0;
        const int b = above[i];
        const int c = i >= pixel_bytes ? above[i - pixel_bytes] : 0;
        int predicted = 0;
        switch (filter) {
            case png_row_filter::none:
                break;
            case png_row_filter::sub:
                predicted = a;
                break;
            case png_row_filter::up:
                predicted = b;
                break;
            case png_row_filter::average:
                predicted = (a + b) / 2;
                break;
            case png_row_filter::paeth:
                predicted = static_cast<int>(paeth_predictor(a, b, c));
                break;
        }
        // The cast keeps the low eight bits, the modulo 256 difference to which a reader adds the
        // prediction back.
        out[i] = static_cast<std::uint8_t>(x - predicted);
    }
}

}  // namespace

void apply_png_filter_plain(png_row_filter filter, std::span<const std::uint8_t> row,
                            std::span<const std::uint8_t> above, std::size_t pixel_bytes,
                            std::uint8_t* out) {
    apply_plain(filter, row.data(), above.data(), pixel_bytes, 0, row.size(), out);
}

png_filter_costs png_filter_costs_plain(std::span<const std::uint8_t> row,
                                        std::span<const std::uint8_t> above,
                                        std::size_t pixel_bytes) {
    png_filter_costs costs{};
    add_plain_costs(costs, row.data(), above.data(), pixel_bytes, 0, row.size());
    return costs;
}

#if defined(__SSE2__)

namespace {

// min(v, 256 - v) byte by byte: the cost of each byte, 128 for 0x80 as libpng counts it.
__m128i byte_costs(__m128i v) {
    // Zero minus v wraps in each byte, and the minimum is unsigned: 0xFE gives min(254, 2) = 2.
    return _mm_min_epu8(v, _mm_sub_epi8(_mm_setzero_si128(), v));
}

// Eight lanes of the Paeth predictor in 16 bits, the comparisons as libpng makes them.
__m128i paeth_lanes(__m128i a, __m128i b, __m128i c) {
    // The signed differences b - c, a - c and a + b - 2c; for bytes they stay within -510 to 510,
    // so 16-bit lanes cannot overflow.
    const __m128i p = _mm_sub_epi16(b, c);
    const __m128i q = _mm_sub_epi16(a, c);
    const __m128i r = _mm_add_epi16(p, q);
    // SSE2 has no 16-bit absolute value, so take the larger of v and -v.
    const __m128i pa = _mm_max_epi16(p, _mm_sub_epi16(_mm_setzero_si128(), p));
    const __m128i pb = _mm_max_epi16(q, _mm_sub_epi16(_mm_setzero_si128(), q));
    const __m128i pc = _mm_max_epi16(r, _mm_sub_epi16(_mm_setzero_si128(), r));
    // The negation of pa <= pb && pa <= pc: the comparison is strict, so that ties still go to a
    // as in paeth_predictor.
    const __m128i not_a = _mm_or_si128(_mm_cmpgt_epi16(pa, pb), _mm_cmpgt_epi16(pa, pc));
    const __m128i c_over_b = _mm_cmpgt_epi16(pb, pc);
    // Each mask lane is all ones or all zeros, so and, andnot and or pick one value per lane
    // without a branch.
    const __m128i b_or_c = _mm_or_si128(_mm_and_si128(c_over_b, c), _mm_andnot_si128(c_over_b, b));
    return _mm_or_si128(_mm_and_si128(not_a, b_or_c), _mm_andnot_si128(not_a, a));
}

}  // namespace

png_filter_costs png_filter_costs_of(std::span<const std::uint8_t> row,
                                     std::span<const std::uint8_t> above, std::size_t pixel_bytes) {
    // pixel_bytes may be at most 16: the vector loop starts at byte 16 and reads pixel_bytes back
    // from there.
    constexpr std::size_t lanes = 16;
    png_filter_costs costs{};
    const std::uint8_t* x_at = row.data();
    const std::uint8_t* b_at = above.data();
    const std::size_t bytes = row.size();
    // The first sixteen bytes byte by byte: from there on every left neighbour is in the row.
    const std::size_t head = bytes < lanes ? bytes : lanes;
    add_plain_costs(costs, x_at, b_at, pixel_bytes, 0, head);

    const __m128i zero = _mm_setzero_si128();
    const __m128i one = _mm_set1_epi8(1);
    __m128i sums[png_filter_count] = {zero, zero, zero, zero, zero};
    std::size_t i = head;
    // Stops where sixteen whole bytes no longer fit, so no load passes the row's end.
    for (; i + lanes <= bytes; i += lanes) {
        const auto load = [](const std::uint8_t* at) {
            return _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
        };
        const __m128i x = load(x_at + i);
        const __m128i a = load(x_at + i - pixel_bytes);
        const __m128i b = load(b_at + i);
        const __m128i c = load(b_at + i - pixel_bytes);
        // (a + b) / 2 rounded down: pavgb rounds up, so take the odd sums' carry back.
        const __m128i mean =
            _mm_sub_epi8(_mm_avg_epu8(a, b), _mm_and_si128(_mm_xor_si128(a, b), one));
        // Widened to 16 bits for the predictor's differences; packing back loses nothing, as each
        // lane holds one of a, b and c, 0 to 255.
        const __m128i paeth =
            _mm_packus_epi16(paeth_lanes(_mm_unpacklo_epi8(a, zero), _mm_unpacklo_epi8(b, zero),
                                         _mm_unpacklo_epi8(c, zero)),
                             paeth_lanes(_mm_unpackhi_epi8(a, zero), _mm_unpackhi_epi8(b, zero),
                                         _mm_unpackhi_epi8(c, zero)));
        const __m128i filtered[png_filter_count] = {x, _mm_sub_epi8(x, a), _mm_sub_epi8(x, b),
                                                    _mm_sub_epi8(x, mean), _mm_sub_epi8(x, paeth)};
        for (std::size_t f = 0; f < png_filter_count; ++f) {
            // _mm_sad_epu8 against zero sums eight costs into each 64-bit half, at most 1024 a
            // step.
            sums[f] = _mm_add_epi64(sums[f], _mm_sad_epu8(byte_costs(filtered[f]), zero));
        }
    }
    for (std::size_t f = 0; f < png_filter_count; ++f) {
        // Adds the low 32 bits of both halves. A byte costs at most 128, so the total stays below
        // 2^31 for rows shorter than 2^24 bytes.
        costs[f] += static_cast<std::uint32_t>(_mm_cvtsi128_si32(sums[f]) +
                                               _mm_cvtsi128_si32(_mm_srli_si128(sums[f], 8)));
    }
    // A row of 40 bytes has 0 to 15 done in the head, 16 to 31 in the loop and 32 to 39 here; a
    // row of sixteen or fewer leaves nothing.
    add_plain_costs(costs, x_at, b_at, pixel_bytes, i, bytes);
    return costs;
}

void apply_png_filter(png_row_filter filter, std::span<const std::uint8_t> row,
                      std::span<const std::uint8_t> above, std::size_t pixel_bytes,
                      std::uint8_t* out) {
    constexpr std::size_t lanes = 16;
    const std::uint8_t* x_at = row.data();
    const std::uint8_t* b_at = above.data();
    const std::size_t bytes = row.size();
    const std::size_t head = bytes < lanes ? bytes : lanes;
    // `out` must not overlap `row`: later steps still read their left neighbours, unfiltered, from
    // `row`.
    apply_plain(filter, x_at, b_at, pixel_bytes, 0, head, out);

    const __m128i zero = _mm_setzero_si128();
    const __m128i one = _mm_set1_epi8(1);
    const auto load = [](const std::uint8_t* at) {
        return _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
    };
    std::size_t i = head;
    for (; i + lanes <= bytes; i += lanes) {
        const __m128i x = load(x_at + i);
        const __m128i a = load(x_at + i - pixel_bytes);
        const __m128i b = load(b_at + i);
        __m128i predicted = zero;
        switch (filter) {
            case png_row_filter::none:
                break;
            case png_row_filter::sub:
                predicted = a;
                break;
            case png_row_filter::up:
                predicted = b;
                break;
            case png_row_filter::average:
                // 3 and 4 average to 4 in _mm_avg_epu8; their lowest bits differ, so 1 comes off
                // and 3 is left, as (a + b) / 2 gives.
                predicted =
                    _mm_sub_epi8(_mm_avg_epu8(a, b), _mm_and_si128(_mm_xor_si128(a, b), one));
                break;
            case png_row_filter::paeth: {
                // Loaded here because the other filters do not use the upper-left neighbour.
                const __m128i c = load(b_at + i - pixel_bytes);
                predicted = _mm_packus_epi16(
                    paeth_lanes(_mm_unpacklo_epi8(a, zero), _mm_unpacklo_epi8(b, zero),
                                _mm_unpacklo_epi8(c, zero)),
                    paeth_lanes(_mm_unpackhi_epi8(a, zero), _mm_unpackhi_epi8(b, zero),
                                _mm_unpackhi_epi8(c, zero)));
                break;
            }
        }
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm_sub_epi8(x, predicted));
    }
    apply_plain(filter, x_at, b_at, pixel_bytes, i, bytes, out);
}

#else

png_filter_costs png_filter_costs_of(std::span<const std::uint8_t> row,
                                     std::span<const std::uint8_t> above, std::size_t pixel_bytes) {
    return png_filter_costs_plain(row, above, pixel_bytes);
}

void apply_png_filter(png_row_filter filter, std::span<const std::uint8_t> row,
                      std::span<const std::uint8_t> above, std::size_t pixel_bytes,
                      std::uint8_t* out) {
    apply_png_filter_plain(filter, row, above, pixel_bytes, out);
}

#endif

png_row_filter choose_png_filter(const png_filter_costs& costs) {
    std::size_t best = 0;
    for (std::size_t f = 1; f < png_filter_count; ++f) {
        // Strictly less, so a tie keeps the lower index: costs of 900, 400, 400, 700 and 650 give
        // 1.
        if (costs[f] < costs[best]) best = f;
    }
    // The index becomes the filter itself, so the costs must stand in the order of the enum's
    // values.
    return static_cast<png_row_filter>(best);
}

}  // namespace zel
