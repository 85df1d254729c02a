// The only file built with -fno-trapping-math (see CMakeLists.txt): its clamps compare doubles,
// and unless comparisons may be assumed not to trap GCC keeps them as branches and vectorises
// none of the CIELab loop. Values and the order of operations stay exactly as written.
#include "demosaic/row_kernels.hpp"

#include <algorithm>
#include <cmath>

#include "core/frame.hpp"
#include "core/vector_clones.hpp"
#include "demosaic/demosaic.hpp"

#if ZEL_AVX2_KERNELS
#include <immintrin.h>
#endif

namespace zel {

// Reconstructs full colour from an RGGB mosaic row by row, in stages that hand their results on
// through the caller's buffers. Green is estimated along the row and along the column, each with
// its colour-minus-green differences; red and blue are rebuilt from those differences, both
// candidates go to CIELab, and neighbour differences become homogeneity counts that decide between
// them. Most stages have one scalar body, compiled for general use and also run by an AVX2 twin on
// rows shorter than eight sites, and both must give identical values. Later stages read a site or
// a row beyond what they write, so earlier ones must cover that margin first.
static_assert(cfa_pattern == 0x94949494, "the row kernels assume the RGGB layout");

// The CIELab kernel needs FMA as well.
#if ZEL_AVX2_KERNELS
#define ZEL_FUSED_TARGET __attribute__((target("avx2,fma")))
#else
#define ZEL_FUSED_TARGET
#endif

#if ZEL_AVX2_KERNELS
namespace {

// Sites a step of the AVX2 kernels. A row's last sites are taken as its last eight (from
// last = end - VECTOR_SITES): each site's values depend on its inputs alone, so the few computed
// twice are written twice with the same values. The step after c.
constexpr i32 VECTOR_SITES = 8;

// Needs c <= last on entry, and the loops stop when c == last. For 21 sites from 0, last is 13 and
// the steps start at 0, 8 and 13, so sites 13 to 15 are computed twice and nothing past site 20 is
// written.
constexpr i32 next_eight(i32 c, i32 last) {
    return std::min(c + VECTOR_SITES, last);
}

}  // namespace
#endif

constexpr i32 MAX_SAMPLE = 65535;

namespace {

// Brings an estimate back into the 16-bit range before it is narrowed; without it -5 would be
// stored as 65531.
inline i32 limit(i32 x) {
    return std::min(std::max(x, i32{0}), MAX_SAMPLE);
}

// Gradient-corrected green between neighbours a and b, kept within their range.
inline i32 green_estimate(i32 a, i32 b, i32 centre, i32 far0, i32 far1) {
    // Twice the sum less the two far samples is four times the estimate, so the shift divides by
    // four, rounding down. With a = 100, b = 110, centre = 200 and far samples 180 and 190 it is
    // (820 - 370) >> 2 = 112, which the next line pulls back to 110. Sixteen-bit inputs keep the
    // sum between -131070 and 393210, far from 32-bit overflow.
    const i32 e = (2 * (a + b + centre) - far0 - far1) >> 2;
    return std::max(std::min(e, std::max(a, b)), std::min(a, b));
}

}  // namespace

namespace {

// Reads here[c - 2] to here[c + 2] from c = 0 on, so the caller must provide two readable samples
// before the row and two after it. The other four rows are read at c alone. The outputs must not
// overlap the inputs, as __restrict promises.
[[gnu::always_inline]] inline void green_row_body(
    const u16* __restrict up2, const u16* __restrict up1, const u16* __restrict here,
    const u16* __restrict down1, const u16* __restrict down2, i32 count, i32 green_parity,
    u16* __restrict green_h, u16* __restrict green_v, i32* __restrict diff_h,
    i32* __restrict diff_v) {
    for (i32 c = 0; c < count; ++c) {
        const i32 centre = here[c];
        const i32 eh = green_estimate(here[c - 1], here[c + 1], centre, here[c - 2], here[c + 2]);
        const i32 ev = green_estimate(up1[c], down1[c], centre, up2[c], down2[c]);
        // green_parity is the parity, 0 or 1, of the columns where this row's own sample is green.
        // There the sample is kept; elsewhere the estimate stands in for it.
        const bool is_green = (c & 1) == green_parity;
        const i32 gh = is_green ? centre : eh;
        const i32 gv = is_green ? centre : ev;
        // The narrowing loses nothing: the value is either a sample or an estimate held between
        // two samples.
        green_h[c] = static_cast<u16>(gh);
        green_v[c] = static_cast<u16>(gv);
        // Colour minus green, which may be negative and therefore needs a signed type wider than
        // 16 bits. At green sites it is zero, and red_blue_row_body takes its differences from the
        // red and blue sites.
        diff_h[c] = centre - gh;
        diff_v[c] = centre - gv;
    }
}

}  // namespace

// The form green_row uses when it does not take the AVX2 kernel.
ZEL_VECTOR_CLONES
void green_row_plain(const u16* __restrict up2, const u16* __restrict up1,
                     const u16* __restrict here, const u16* __restrict down1,
                     const u16* __restrict down2, i32 count, i32 green_parity,
                     u16* __restrict green_h, u16* __restrict green_v, i32* __restrict diff_h,
                     i32* __restrict diff_v) {
    ZEL_VECTOR_CALL(green_row_body, up2, up1, here, down1, down2, count, green_parity, green_h,
                    green_v, diff_h, diff_v);
}

#if ZEL_AVX2_KERNELS
namespace {

// Zero-extends eight samples from any alignment, so neighbours can be loaded at c - 1 or c + 2 as
// easily as at c. It reads exactly sites c to c + 7.
ZEL_AVX2_TARGET inline __m256i samples_at(const u16* p, i32 c) {
    return _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + c)));
}

ZEL_AVX2_TARGET inline __m256i i32_at(const i32* p, i32 c) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + c));
}

// Eight 32-bit values to 16 bits, limited to 0 .. 65535 on the way (the unsigned saturation of
// the pack is `limit`).
ZEL_AVX2_TARGET inline void store_limited(u16* p, i32 c, __m256i v) {
    // Packing the two 128-bit halves keeps the sites in order; a 256-bit pack works within each
    // half and would interleave them.
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p + c),
                     _mm_packus_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1)));
}

// All ones in the lanes of sites c .. c + 7 whose parity is `parity`.
ZEL_AVX2_TARGET inline __m256i parity_lanes(i32 c, i32 parity) {
    // The mask depends on c because the final step may start at an odd site. With c = 5 and parity
    // 1, 5 ^ 1 is even, so lanes 0, 2, 4 and 6 are set, which are sites 5, 7, 9 and 11.
    const __m256i even = _mm256_setr_epi32(-1, 0, -1, 0, -1, 0, -1, 0);
    return ((c ^ parity) & 1) == 0 ? even : _mm256_xor_si256(even, _mm256_set1_epi32(-1));
}

// green_estimate, lane by lane.
ZEL_AVX2_TARGET inline __m256i green_estimates(__m256i a, __m256i b, __m256i centre, __m256i far0,
                                               __m256i far1) {
    // The right shift that follows must be the arithmetic one: the difference can be negative, and
    // it has to round down as the scalar >> does.
    const __m256i twice = _mm256_slli_epi32(_mm256_add_epi32(_mm256_add_epi32(a, b), centre), 1);
    const __m256i e = _mm256_srai_epi32(_mm256_sub_epi32(_mm256_sub_epi32(twice, far0), far1), 2);
    return _mm256_max_epi32(_mm256_min_epi32(e, _mm256_max_epi32(a, b)), _mm256_min_epi32(a, b));
}

// The repeated sites at the end of the row read their inputs again, so the outputs must not
// overlap the inputs here either. Fewer than eight sites leave no room for a full step and go to
// the scalar body, which also makes a count of zero or less write nothing.
ZEL_AVX2_TARGET void green_row_avx2(const u16* up2, const u16* up1, const u16* here,
                                    const u16* down1, const u16* down2, i32 count, i32 green_parity,
                                    u16* green_h, u16* green_v, i32* diff_h, i32* diff_v) {
    if (count < VECTOR_SITES) {
        green_row_body(up2, up1, here, down1, down2, count, green_parity, green_h, green_v, diff_h,
                       diff_v);
        return;
    }
    const i32 last = count - VECTOR_SITES;
    for (i32 c = 0;; c = next_eight(c, last)) {
        const __m256i centre = samples_at(here, c);
        // The load at c + 2 reaches site c + 9, which in the last step is count + 1: the same
        // two-sample margin that the scalar loop needs.
        const __m256i eh = green_estimates(samples_at(here, c - 1), samples_at(here, c + 1), centre,
                                           samples_at(here, c - 2), samples_at(here, c + 2));
        const __m256i ev = green_estimates(samples_at(up1, c), samples_at(down1, c), centre,
                                           samples_at(up2, c), samples_at(down2, c));
        const __m256i is_green = parity_lanes(c, green_parity);
        // The blend takes the second operand where the mask is set. It works on bytes, but the
        // mask fills whole 32-bit lanes, so values are not mixed.
        const __m256i gh = _mm256_blendv_epi8(eh, centre, is_green);
        const __m256i gv = _mm256_blendv_epi8(ev, centre, is_green);
        store_limited(green_h, c, gh);
        store_limited(green_v, c, gv);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(diff_h + c), _mm256_sub_epi32(centre, gh));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(diff_v + c), _mm256_sub_epi32(centre, gv));
        if (c == last) break;
    }
}

}  // namespace
#endif

// Fills both green candidates of one row and their differences for sites 0 to count - 1.
// red_blue_row needs the differences of the rows above and below as well, so those rows must have
// been through here before it runs on this one.
void green_row(const u16* up2, const u16* up1, const u16* here, const u16* down1, const u16* down2,
               i32 count, i32 green_parity, u16* green_h, u16* green_v, i32* diff_h, i32* diff_v) {
#if ZEL_AVX2_KERNELS
    if (machine_has_avx2()) {
        green_row_avx2(up2, up1, here, down1, down2, count, green_parity, green_h, green_v, diff_h,
                       diff_v);
        return;
    }
#endif
    green_row_plain(up2, up1, here, down1, down2, count, green_parity, green_h, green_v, diff_h,
                    diff_v);
}

namespace {

// row_colour is the colour that shares this row with green, other_colour the one found in the rows
// above and below. At a green site the first comes from the left and right neighbours and the
// second from up and down; elsewhere the first is the sample itself and the second comes from the
// four diagonals. The differences are read one site beyond both ends, from first - 1 to end.
[[gnu::always_inline]] inline void red_blue_row_body(
    const u16* __restrict sample, const u16* __restrict green, const i32* __restrict diff_up,
    const i32* __restrict diff_here, const i32* __restrict diff_down, i32 first, i32 end,
    i32 green_parity, u16* __restrict row_colour, u16* __restrict other_colour) {
    for (i32 c = first; c < end; ++c) {
        const i32 g = green[c];
        // Each estimate is green plus an average difference. The two-way averages round down,
        // while the diagonal one adds 1 before its shift, so the roundings are not
        // interchangeable: differences -3 and 0 give -3 >> 1 = -2, and with g = 100 the result is
        // 98. The sum may leave the 16-bit range, hence the limits below.
        const i32 along_row = ((diff_here[c - 1] + diff_here[c + 1]) >> 1) + g;
        const i32 along_column = ((diff_up[c] + diff_down[c]) >> 1) + g;
        const i32 diagonal =
            ((diff_up[c - 1] + diff_up[c + 1] + diff_down[c - 1] + diff_down[c + 1] + 1) >> 2) + g;
        const i32 own = sample[c];
        const i32 across = limit(along_row);
        const i32 vertical = limit(along_column);
        const i32 diagonals = limit(diagonal);
        // The mask replaces a branch, so each estimate is computed at each site and one of a pair
        // is kept. At a green site it is -1: across & -1 is across, and own & 0 drops out of the
        // or.
        const i32 is_green = -static_cast<i32>((c & 1) == green_parity);  // all ones or zero
        row_colour[c] = static_cast<u16>((across & is_green) | (own & ~is_green));
        other_colour[c] = static_cast<u16>((vertical & is_green) | (diagonals & ~is_green));
    }
}

}  // namespace

// The form red_blue_row uses when it does not take the AVX2 kernel.
ZEL_VECTOR_CLONES
void red_blue_row_plain(const u16* __restrict sample, const u16* __restrict green,
                        const i32* __restrict diff_up, const i32* __restrict diff_here,
                        const i32* __restrict diff_down, i32 first, i32 end, i32 green_parity,
                        u16* __restrict row_colour, u16* __restrict other_colour) {
    ZEL_VECTOR_CALL(red_blue_row_body, sample, green, diff_up, diff_here, diff_down, first, end,
                    green_parity, row_colour, other_colour);
}

#if ZEL_AVX2_KERNELS
namespace {

// Follows red_blue_row_body step for step, including its roundings, and hands rows of fewer than
// eight sites to it. The loads at c - 1 and c + 1 stay within first - 1 to end even in the last
// step.
ZEL_AVX2_TARGET void red_blue_row_avx2(const u16* sample, const u16* green, const i32* diff_up,
                                       const i32* diff_here, const i32* diff_down, i32 first,
                                       i32 end, i32 green_parity, u16* row_colour,
                                       u16* other_colour) {
    if (end - first < VECTOR_SITES) {
        red_blue_row_body(sample, green, diff_up, diff_here, diff_down, first, end, green_parity,
                          row_colour, other_colour);
        return;
    }
    const i32 last = end - VECTOR_SITES;
    for (i32 c = first;; c = next_eight(c, last)) {
        const __m256i g = samples_at(green, c);
        const __m256i along_row = _mm256_add_epi32(
            _mm256_srai_epi32(_mm256_add_epi32(i32_at(diff_here, c - 1), i32_at(diff_here, c + 1)),
                              1),
            g);
        const __m256i along_column = _mm256_add_epi32(
            _mm256_srai_epi32(_mm256_add_epi32(i32_at(diff_up, c), i32_at(diff_down, c)), 1), g);
        const __m256i diagonal_sum =
            _mm256_add_epi32(_mm256_add_epi32(i32_at(diff_up, c - 1), i32_at(diff_up, c + 1)),
                             _mm256_add_epi32(i32_at(diff_down, c - 1), i32_at(diff_down, c + 1)));
        const __m256i diagonal = _mm256_add_epi32(
            _mm256_srai_epi32(_mm256_add_epi32(diagonal_sum, _mm256_set1_epi32(1)), 2), g);
        // Recomputed at each step, since first may be odd and the last step need not lie a
        // multiple of eight after it.
        const __m256i is_green = parity_lanes(c, green_parity);
        // The own sample is within 0 .. 65535 already, so limiting after the choice is
        // limiting each estimate.
        store_limited(row_colour, c,
                      _mm256_blendv_epi8(samples_at(sample, c), along_row, is_green));
        // Here both inputs of the blend are unlimited estimates, and the saturating store limits
        // whichever is chosen.
        store_limited(other_colour, c, _mm256_blendv_epi8(diagonal, along_column, is_green));
        if (c == last) break;
    }
}

}  // namespace
#endif

// Rebuilds the two missing colours for one direction's candidate. green and the three difference
// rows must belong to the same direction, or the differences are added to a green they were not
// taken from.
void red_blue_row(const u16* sample, const u16* green, const i32* diff_up, const i32* diff_here,
                  const i32* diff_down, i32 first, i32 end, i32 green_parity, u16* row_colour,
                  u16* other_colour) {
#if ZEL_AVX2_KERNELS
    if (machine_has_avx2()) {
        red_blue_row_avx2(sample, green, diff_up, diff_here, diff_down, first, end, green_parity,
                          row_colour, other_colour);
        return;
    }
#endif
    red_blue_row_plain(sample, green, diff_up, diff_here, diff_down, first, end, green_parity,
                       row_colour, other_colour);
}

namespace {

// Table index of an accumulator known to lie well inside the 32-bit range, where the guard of
// cube_root_index changes nothing.
inline std::uint32_t bounded_cube_root_index(double accumulator) {
    // The conversion is undefined for values outside the 32-bit range, so callers must have had
    // the matrix accepted by accumulators_bounded. It cuts toward zero, and what is left below
    // zero goes to entry 0: -3.2 becomes -3, then 0.
    const auto truncated = static_cast<std::int32_t>(accumulator);
    return static_cast<std::uint32_t>(
        std::min(std::max(truncated, std::int32_t{0}), std::int32_t{LAST_CUBE_ROOT_INDEX}));
}

// lab_from_rgb of every site of a row, in the same operations and order: first the table
// indices, then the lookups. Two loops, because the clamps and the loads that depend on them in
// one loop keep the compiler from vectorising either.
template <bool bounded>
[[gnu::always_inline]] inline void lab_row_body(const u16* __restrict red,
                                                const u16* __restrict green,
                                                const u16* __restrict blue, i32 first, i32 end,
                                                const float* __restrict table,
                                                const colour_matrix& m, i16* __restrict lightness,
                                                i16* __restrict a, i16* __restrict b) {
    // The choice is a template constant, so each instance keeps one of the two index functions and
    // the loop carries no test for it.
    const auto index = [](double accumulator) {
        return bounded ? bounded_cube_root_index(accumulator) : cube_root_index(accumulator);
    };
    const double m00 = m[0][0], m01 = m[0][1], m02 = m[0][2];
    const double m10 = m[1][0], m11 = m[1][1], m12 = m[1][2];
    const double m20 = m[2][0], m21 = m[2][1], m22 = m[2][2];
    // The index arrays are addressed by c itself, not by c - first, so first must be at least 0
    // and end at most TILE_SIZE.
    std::uint32_t index_x[TILE_SIZE];
    std::uint32_t index_y[TILE_SIZE];
    std::uint32_t index_z[TILE_SIZE];
    for (i32 c = first; c < end; ++c) {
        const double r = red[c], g = green[c], bl = blue[c];
        // Starting from 0.5 turns the later truncation into rounding to nearest: a weighted sum of
        // 41.7 becomes 42.2 and then index 42.
        double x = 0.5;
        x += r * m00;
        x += g * m01;
        x += bl * m02;
        float y = 0.5F;
        // Y and Z are rounded to float after each term, while X stays in double throughout. The
        // rounding can move a sum across an index boundary, so summing them in double, or in
        // another order, would change some results.
        y = static_cast<float>(y + r * m10);
        y = static_cast<float>(y + g * m11);
        y = static_cast<float>(y + bl * m12);
        float z = 0.5F;
        z = static_cast<float>(z + r * m20);
        z = static_cast<float>(z + g * m21);
        z = static_cast<float>(z + bl * m22);
        index_x[c] = index(x);
        index_y[c] = index(y);
        index_z[c] = index(z);
    }
    for (i32 c = first; c < end; ++c) {
        const lab_triple lab =
            lab_from_table_values(table[index_x[c]], table[index_y[c]], table[index_z[c]]);
        lightness[c] = lab[0];
        a[c] = lab[1];
        b[c] = lab[2];
    }
}

}  // namespace

// Works for a matrix of any size, since cube_root_index carries the guard that the bounded form
// leaves out.
ZEL_VECTOR_CLONES
void lab_row_guarded(const u16* red, const u16* green, const u16* blue, i32 first, i32 end,
                     const float* table, const colour_matrix& m, i16* lightness, i16* a, i16* b) {
    ZEL_VECTOR_CALL(lab_row_body<false>, red, green, blue, first, end, table, m, lightness, a, b);
}

// Use it just for matrices that accumulators_bounded accepts; with others the conversion to a
// 32-bit index may be undefined.
ZEL_VECTOR_CLONES
void lab_row_bounded(const u16* red, const u16* green, const u16* blue, i32 first, i32 end,
                     const float* table, const colour_matrix& m, i16* lightness, i16* a, i16* b) {
    ZEL_VECTOR_CALL(lab_row_body<true>, red, green, blue, first, end, table, m, lightness, a, b);
}

#if ZEL_AVX2_KERNELS
// lab_from_table_values with L as one fused multiply-add: fy x 116 is exact in double (a float
// times a 7-bit integer), so (fy x 116 - 16) x 64 is the difference rounded once and scaled by a
// power of two, which is 7424 fy - 1024 rounded once, for any entry.
ZEL_FUSED_TARGET inline lab_triple lab_from_entries_fused(double fx, double fy, double fz) {
    constexpr float a_scale = 32000.0F;
    constexpr float b_scale = 12800.0F;
    const auto truncate_to_lab = [](double value) {
        // Two steps on purpose: the first cuts toward zero within 32 bits, the second wraps modulo
        // 2^16. Converting an out-of-range double straight to 16 bits would be undefined.
        return static_cast<std::int16_t>(static_cast<std::int32_t>(value));
    };
    // The results are CIELab values times 64. For fy = 1, L is 7424 - 1024 = 6400, which is 100 x
    // 64; the factors for a and b are likewise 500 x 64 and 200 x 64.
    return {truncate_to_lab(__builtin_fma(fy, 7424.0, -1024.0)),
            truncate_to_lab((fx - fy) * a_scale), truncate_to_lab((fy - fz) * b_scale)};
}

// The same limits as bounded_cube_root_index, so a negative sum reads entry 0 and a large one the
// last entry.
ZEL_FUSED_TARGET inline __m256i clamped_index(__m256i truncated) {
    return _mm256_min_epi32(_mm256_max_epi32(truncated, _mm256_setzero_si256()),
                            _mm256_set1_epi32(static_cast<int>(LAST_CUBE_ROOT_INDEX)));
}

// Loads 16 bytes, eight samples, from any alignment.
ZEL_FUSED_TARGET inline __m128i load_channel_half(const u16* at) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
}

// The double sum of four sites, truncated: r m0 + 0.5, then + g m1, then + b m2.
ZEL_FUSED_TARGET inline __m128i x_half(__m128i r, __m128i g, __m128i b, __m256d m0, __m256d m1,
                                       __m256d m2) {
    // A 16-bit channel times a 24-bit float significand needs at most 40 bits, so the product is
    // exact in double. Fusing it therefore rounds where the separate addition rounds, and X equals
    // the scalar result without any check on its matrix row.
    __m256d x = _mm256_fmadd_pd(_mm256_cvtepi32_pd(r), m0, _mm256_set1_pd(0.5));
    x = _mm256_fmadd_pd(_mm256_cvtepi32_pd(g), m1, x);
    x = _mm256_fmadd_pd(_mm256_cvtepi32_pd(b), m2, x);
    return _mm256_cvttpd_epi32(x);
}

// Unlike X, this matches the scalar form only under a condition. The scalar code adds in double
// and then rounds to float, the fused add rounds straight to float; they agree when the double
// addition is exact, which fused_accumulation_exact establishes for these two matrix rows.
ZEL_FUSED_TARGET inline __m256i yz_index(__m256 r, __m256 g, __m256 b, __m256 m0, __m256 m1,
                                         __m256 m2) {
    __m256 s = _mm256_fmadd_ps(r, m0, _mm256_set1_ps(0.5F));
    s = _mm256_fmadd_ps(g, m1, s);
    s = _mm256_fmadd_ps(b, m2, s);
    return clamped_index(_mm256_cvttps_epi32(s));
}

// Four doubles truncated to 32 bits and then to 16, as static_cast does (modulo 2^16), packed
// with the next four.
ZEL_FUSED_TARGET inline __m128i lab_values(__m256d low, __m256d high) {
    // The pack saturates as unsigned, so an unmasked negative would become 0. Masked, -5 is
    // 0x0000FFFB, which passes unchanged and reads back from 16 bits as -5.
    const __m128i mask = _mm_set1_epi32(0xFFFF);
    return _mm_packus_epi32(_mm_and_si128(_mm256_cvttpd_epi32(low), mask),
                            _mm_and_si128(_mm256_cvttpd_epi32(high), mask));
}

// Widening float to double is exact, so the table entries keep their values for the double
// arithmetic on L, a and b.
ZEL_FUSED_TARGET inline __m256d low_doubles(__m256 v) {
    return _mm256_cvtps_pd(_mm256_castps256_ps128(v));
}

ZEL_FUSED_TARGET inline __m256d high_doubles(__m256 v) {
    return _mm256_cvtps_pd(_mm256_extractf128_ps(v, 1));
}

// Eight sites' table indices into index_x, index_y and index_z at c: the channels widened once,
// X as two double halves of fused multiply-adds, Y and Z as single-precision ones.
ZEL_FUSED_TARGET inline void lab_indices_eight(const u16* red, const u16* green, const u16* blue,
                                               i32 c, const colour_matrix& m,
                                               std::uint32_t* index_x, std::uint32_t* index_y,
                                               std::uint32_t* index_z) {
    const __m256i r = _mm256_cvtepu16_epi32(load_channel_half(red + c));
    const __m256i g = _mm256_cvtepu16_epi32(load_channel_half(green + c));
    const __m256i bl = _mm256_cvtepu16_epi32(load_channel_half(blue + c));
    const __m256d m00 = _mm256_set1_pd(m[0][0]);
    const __m256d m01 = _mm256_set1_pd(m[0][1]);
    const __m256d m02 = _mm256_set1_pd(m[0][2]);
    // Doubles fit four to a register, so X is summed in two halves. When they are joined again,
    // _mm256_set_m128i takes the upper half first.
    const __m128i x_low = x_half(_mm256_castsi256_si128(r), _mm256_castsi256_si128(g),
                                 _mm256_castsi256_si128(bl), m00, m01, m02);
    const __m128i x_high = x_half(_mm256_extracti128_si256(r, 1), _mm256_extracti128_si256(g, 1),
                                  _mm256_extracti128_si256(bl, 1), m00, m01, m02);
    const __m256 rf = _mm256_cvtepi32_ps(r);
    const __m256 gf = _mm256_cvtepi32_ps(g);
    const __m256 bf = _mm256_cvtepi32_ps(bl);
    // An unaligned store, because c starts at first and the last step may begin at any site,
    // whatever the alignment of the array.
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(index_x + c),
                        clamped_index(_mm256_set_m128i(x_high, x_low)));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(index_y + c),
                        yz_index(rf, gf, bf, _mm256_set1_ps(m[1][0]), _mm256_set1_ps(m[1][1]),
                                 _mm256_set1_ps(m[1][2])));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(index_z + c),
                        yz_index(rf, gf, bf, _mm256_set1_ps(m[2][0]), _mm256_set1_ps(m[2][1]),
                                 _mm256_set1_ps(m[2][2])));
}

// Eight table entries by plain loads: an AVX2 gather is slower on this machine.
ZEL_FUSED_TARGET inline __m256 table_entries(const float* table, const std::uint32_t* at) {
    // The indices come from clamped_index, so each is between 0 and LAST_CUBE_ROOT_INDEX and no
    // further check is made before the table is read.
    return _mm256_setr_ps(table[at[0]], table[at[1]], table[at[2]], table[at[3]], table[at[4]],
                          table[at[5]], table[at[6]], table[at[7]]);
}

// L, a and b of eight sites from their indices, as lab_from_entries_fused: L as one fused
// multiply-add, a and b as difference and product, in double.
ZEL_FUSED_TARGET inline void lab_entries_eight(const std::uint32_t* index_x,
                                               const std::uint32_t* index_y,
                                               const std::uint32_t* index_z, i32 c,
                                               const float* table, i16* lightness, i16* a, i16* b) {
    // Reads the indices at c, so lab_indices_eight must already have filled c to c + 7.
    const __m256 fx = table_entries(table, index_x + c);
    const __m256 fy = table_entries(table, index_y + c);
    const __m256 fz = table_entries(table, index_z + c);
    const __m256d fx0 = low_doubles(fx), fx1 = high_doubles(fx);
    const __m256d fy0 = low_doubles(fy), fy1 = high_doubles(fy);
    const __m256d fz0 = low_doubles(fz), fz1 = high_doubles(fz);
    const __m256d l_scale = _mm256_set1_pd(7424.0);
    const __m256d l_offset = _mm256_set1_pd(-1024.0);
    const __m256d a_scale = _mm256_set1_pd(32000.0);
    const __m256d b_scale = _mm256_set1_pd(12800.0);
    // The order of operations matters: L is fused, but a and b subtract first and then multiply,
    // as in the one-site form. Distributing the scale over the difference could round differently
    // and change a truncated value.
    const __m128i l = lab_values(_mm256_fmadd_pd(fy0, l_scale, l_offset),
                                 _mm256_fmadd_pd(fy1, l_scale, l_offset));
    const __m128i av = lab_values(_mm256_mul_pd(_mm256_sub_pd(fx0, fy0), a_scale),
                                  _mm256_mul_pd(_mm256_sub_pd(fx1, fy1), a_scale));
    const __m128i bv = lab_values(_mm256_mul_pd(_mm256_sub_pd(fy0, fz0), b_scale),
                                  _mm256_mul_pd(_mm256_sub_pd(fy1, fz1), b_scale));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(lightness + c), l);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(a + c), av);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(b + c), bv);
}

// Handles rows too short for a full step. It has to agree with the eight-site form to the last
// bit, otherwise a site's colour would depend on the length of its row.
ZEL_FUSED_TARGET inline void lab_one_fused(const u16* red, const u16* green, const u16* blue, i32 c,
                                           const float* table, const colour_matrix& m,
                                           i16* lightness, i16* a, i16* b) {
    // A 16-bit channel times a float weight is exact in double, so adding the product rounds
    // once, as a fused multiply-add does.
    const double r = red[c], g = green[c], bl = blue[c];
    double x = __builtin_fma(r, double{m[0][0]}, 0.5);
    x = __builtin_fma(g, double{m[0][1]}, x);
    x = __builtin_fma(bl, double{m[0][2]}, x);
    // A 16-bit integer is exact in float, so these conversions lose nothing and the rounding
    // happens in the fused operations alone.
    const float rf = red[c], gf = green[c], bf = blue[c];
    float y = __builtin_fmaf(rf, m[1][0], 0.5F);
    y = __builtin_fmaf(gf, m[1][1], y);
    y = __builtin_fmaf(bf, m[1][2], y);
    float z = __builtin_fmaf(rf, m[2][0], 0.5F);
    z = __builtin_fmaf(gf, m[2][1], z);
    z = __builtin_fmaf(bf, m[2][2], z);
    const lab_triple lab =
        lab_from_entries_fused(table[bounded_cube_root_index(x)], table[bounded_cube_root_index(y)],
                               table[bounded_cube_root_index(z)]);
    lightness[c] = lab[0];
    a[c] = lab[1];
    b[c] = lab[2];
}

// Requires a matrix that fused_lab_available accepts: the conversions rely on bounded sums and the
// equality with the scalar result on exact ones. Nothing is checked again here.
ZEL_FUSED_TARGET
void lab_row_fused(const u16* red, const u16* green, const u16* blue, i32 first, i32 end,
                   const float* table, const colour_matrix& m, i16* lightness, i16* a, i16* b) {
    if (end - first < VECTOR_SITES) {
        for (i32 c = first; c < end; ++c) {
            lab_one_fused(red, green, blue, c, table, m, lightness, a, b);
        }
        return;
    }
    // First every index, then every lookup: in one pass the loads wait on the stores just made.
    alignas(32) std::uint32_t index_x[TILE_SIZE];
    // Like the scalar body's arrays these are indexed by site, so end must not exceed TILE_SIZE.
    alignas(32) std::uint32_t index_y[TILE_SIZE];
    alignas(32) std::uint32_t index_z[TILE_SIZE];
    const i32 last = end - VECTOR_SITES;
    // Both passes walk the same steps. Where the last one overlaps its predecessor it stores equal
    // indices again, so the second pass is not affected.
    for (i32 c = first;; c = next_eight(c, last)) {
        lab_indices_eight(red, green, blue, c, m, index_x, index_y, index_z);
        if (c == last) break;
    }
    for (i32 c = first;; c = next_eight(c, last)) {
        lab_entries_eight(index_x, index_y, index_z, c, table, lightness, a, b);
        if (c == last) break;
    }
}

#else
// Keeps the name defined for lab_row_for in builds without the AVX2 kernels. fused_lab_available
// returns false there, so lab_row_for does not select it.
void lab_row_fused(const u16* red, const u16* green, const u16* blue, i32 first, i32 end,
                   const float* table, const colour_matrix& m, i16* lightness, i16* a, i16* b) {
    lab_row_bounded(red, green, blue, first, end, table, m, lightness, a, b);
}
#endif

// Tells whether adding a product to Y or Z in double is exact, so that rounding to float
// afterwards equals one fused rounding. Row 0 is left out because X is kept in double in both
// forms. A false result costs speed, not correctness: another kernel is chosen.
bool fused_accumulation_exact(const colour_matrix& m) {
    for (std::uint32_t i = 1; i < 3; ++i) {
        // Every sum is a multiple of the finest step: a float of at least 0.5 steps by 2^-24,
        // a weight w by its own unit in the last place, and any 16-bit channel times it too.
        double step = 0x1p-24;
        // An upper bound for the row's sum: the starting 0.5 plus each weight times the largest
        // channel value.
        double largest = 0.5;
        for (std::uint32_t j = 0; j < colour_count; ++j) {
            const double w = m[i][j];
            // Written as a negation so that NaN is refused too. A negative weight could pull a
            // partial sum below 0.5, where floats have a finer step than the 2^-24 assumed above.
            if (!(w >= 0) || !std::isfinite(w)) return false;
            // A zero weight adds nothing to the sum and has no exponent for ilogb to return.
            if (w == 0) continue;
            // Tested on the float, not on w: a subnormal float becomes a normal double, and its
            // real step would no longer be 23 places below its exponent.
            if (!std::isnormal(m[i][j])) return false;
            // The unit in the last place of w as a float, whose significand has 23 bits after the
            // leading one. For w = 0.1 the exponent is -4, so the step is 2^-27.
            step = std::min(step, std::ldexp(1.0, std::ilogb(w) - 23));
            largest += 65535.0 * w;
        }
        // A multiple of step below 2^53 steps fits a double's 53 bits, so the sums are exact.
        // Weights 0.2, 0.7 and 0.1 give a step of 2^-27 and a limit of 2^26 = 67108864, while
        // largest is about 65535.5, so the row passes.
        if (!(largest < 0x1p53 * step)) return false;
    }
    return true;
}

bool fused_lab_available(const colour_matrix& m) {
#if ZEL_AVX2_KERNELS
    // Determined once and kept for later calls. Both features are required, because the fused
    // kernels are compiled for the two together.
    static const bool has_fma = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
    return has_fma && accumulators_bounded(m) && fused_accumulation_exact(m);
#else
    (void)m;
    return false;
#endif
}

// Goes from the kernel with the most conditions to the one with none. The answer holds for this
// matrix alone, so a changed matrix needs a new call.
lab_row_kernel lab_row_for(const colour_matrix& m) {
    return fused_lab_available(m)    ? lab_row_fused
           : accumulators_bounded(m) ? lab_row_bounded
                                     : lab_row_guarded;
}

// True when no partial sum of a row of the matrix can reach 2^30 in size for 16-bit channels,
// which allows the plain 32-bit conversion. The absolute weights of a row may add up to about
// 16384.
bool accumulators_bounded(const colour_matrix& m) {
    constexpr double limit = 1073741824.0;  // 2^30, far inside the 32-bit range
    for (std::uint32_t i = 0; i < 3; ++i) {
        double weight = 0;
        // Absolute values, because opposite signs could hide a large partial sum: weights 20000
        // and -20000 cancel in the end, yet the first term alone can reach 1310700000, beyond
        // 2^30.
        for (std::uint32_t j = 0; j < colour_count; ++j) weight += std::abs(double{m[i][j]});
        if (!(0.5 + 65535.0 * weight < limit)) return false;  // also when not finite
    }
    return true;
}

namespace {

// The differences are squared as unsigned numbers, where wrapping is defined. A difference of -3
// becomes 2^32 - 3, whose square modulo 2^32 is 9, so the sign does not matter. A single 65535
// squared still fits in 32 bits but not in a signed int; the sum of two such squares wraps.
inline std::uint32_t chroma_difference(i32 a0, i32 a1, i32 b0, i32 b1) {
    const auto da = static_cast<std::uint32_t>(a0 - a1);
    const auto db = static_cast<std::uint32_t>(b0 - b1);
    return da * da + db * db;
}

}  // namespace

namespace {

// Compares site c of one set of Lab rows with site c of another. What the pair means is up to the
// pointers passed: two rows give a vertical difference, a row and the same row advanced by one
// site give the difference between c and c + 1.
[[gnu::always_inline]] inline void pair_differences_body(
    const i16* __restrict l0, const i16* __restrict a0, const i16* __restrict b0,
    const i16* __restrict l1, const i16* __restrict a1, const i16* __restrict b1, i32 first,
    i32 end, std::uint32_t* __restrict lightness, std::uint32_t* __restrict chroma) {
    for (i32 c = first; c < end; ++c) {
        // The subtraction is done in 32 bits, so even 32767 - (-32768) = 65535 fits and negating
        // the result cannot overflow.
        const i32 dl = l0[c] - l1[c];
        lightness[c] = static_cast<std::uint32_t>(dl < 0 ? -dl : dl);
        chroma[c] = chroma_difference(a0[c], a1[c], b0[c], b1[c]);
    }
}

}  // namespace

// The form pair_differences uses when it does not take the AVX2 kernel.
ZEL_VECTOR_CLONES
void pair_differences_plain(const i16* __restrict l0, const i16* __restrict a0,
                            const i16* __restrict b0, const i16* __restrict l1,
                            const i16* __restrict a1, const i16* __restrict b1, i32 first, i32 end,
                            std::uint32_t* __restrict lightness, std::uint32_t* __restrict chroma) {
    ZEL_VECTOR_CALL(pair_differences_body, l0, a0, b0, l1, a1, b1, first, end, lightness, chroma);
}

#if ZEL_AVX2_KERNELS
namespace {

// Sign-extends, unlike samples_at, because Lab values can be negative.
ZEL_AVX2_TARGET inline __m256i widened_at(const i16* p, i32 c) {
    return _mm256_cvtepi16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + c)));
}

ZEL_AVX2_TARGET inline __m256i difference_at(const i16* p, const i16* q, i32 c) {
    return _mm256_sub_epi32(widened_at(p, c), widened_at(q, c));
}

// Sites c .. c + 7 of pair_differences_body: the squares wrap modulo 2^32 as there.
ZEL_AVX2_TARGET inline void pair_differences_eight(const i16* l0, const i16* a0, const i16* b0,
                                                   const i16* l1, const i16* a1, const i16* b1,
                                                   i32 c, std::uint32_t* lightness,
                                                   std::uint32_t* chroma) {
    const __m256i dl = _mm256_abs_epi32(difference_at(l0, l1, c));
    const __m256i da = difference_at(a0, a1, c);
    const __m256i db = difference_at(b0, b1, c);
    // The low 32 bits of a product are the same for signed and unsigned factors, so this matches
    // the unsigned arithmetic of chroma_difference.
    const __m256i squares =
        _mm256_add_epi32(_mm256_mullo_epi32(da, da), _mm256_mullo_epi32(db, db));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(lightness + c), dl);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(chroma + c), squares);
}

// Short rows go to the scalar body; longer ones end with an overlapping step that reads its inputs
// again, so the outputs must not overlap them.
ZEL_AVX2_TARGET void pair_differences_avx2(const i16* l0, const i16* a0, const i16* b0,
                                           const i16* l1, const i16* a1, const i16* b1, i32 first,
                                           i32 end, std::uint32_t* lightness,
                                           std::uint32_t* chroma) {
    if (end - first < VECTOR_SITES) {
        pair_differences_body(l0, a0, b0, l1, a1, b1, first, end, lightness, chroma);
        return;
    }
    const i32 last = end - VECTOR_SITES;
    for (i32 c = first;; c = next_eight(c, last)) {
        pair_differences_eight(l0, a0, b0, l1, a1, b1, c, lightness, chroma);
        if (c == last) break;
    }
}

}  // namespace
#endif

// Prepares what homogeneity_row compares: absolute lightness differences and squared chroma
// distances. The chroma values are left without a square root, which does not change their order
// as long as the sum has not wrapped.
void pair_differences(const i16* l0, const i16* a0, const i16* b0, const i16* l1, const i16* a1,
                      const i16* b1, i32 first, i32 end, std::uint32_t* lightness,
                      std::uint32_t* chroma) {
#if ZEL_AVX2_KERNELS
    if (machine_has_avx2()) {
        pair_differences_avx2(l0, a0, b0, l1, a1, b1, first, end, lightness, chroma);
        return;
    }
#endif
    pair_differences_plain(l0, a0, b0, l1, a1, b1, first, end, lightness, chroma);
}

namespace {

// Counts for each candidate how many of the four neighbours are close to the site in both
// lightness and chroma. The along arrays hold at c the difference to the right-hand neighbour, so
// the left-hand one is at c - 1, and they must be valid from first - 1.
[[gnu::always_inline]] inline void homogeneity_row_body(const row_differences& h,
                                                        const row_differences& v, i32 first,
                                                        i32 end, std::uint8_t* __restrict map_h,
                                                        std::uint8_t* __restrict map_v) {
    // The pointers are copied out of the structures because the maps are bytes, and a store
    // through a byte pointer may alias any object: read through h and v, they might have to be
    // fetched again after each store.
    const std::uint32_t* __restrict hl = h.along_lightness;
    const std::uint32_t* __restrict hc = h.along_chroma;
    const std::uint32_t* __restrict hlu = h.up_lightness;
    const std::uint32_t* __restrict hcu = h.up_chroma;
    const std::uint32_t* __restrict hld = h.down_lightness;
    const std::uint32_t* __restrict hcd = h.down_chroma;
    const std::uint32_t* __restrict vl = v.along_lightness;
    const std::uint32_t* __restrict vc = v.along_chroma;
    const std::uint32_t* __restrict vlu = v.up_lightness;
    const std::uint32_t* __restrict vcu = v.up_chroma;
    const std::uint32_t* __restrict vld = v.down_lightness;
    const std::uint32_t* __restrict vcd = v.down_chroma;
    for (i32 c = first; c < end; ++c) {
        // Neighbours in the order left, right, up, down.
        const std::uint32_t l_h[4] = {hl[c - 1], hl[c], hlu[c], hld[c]};
        const std::uint32_t l_v[4] = {vl[c - 1], vl[c], vlu[c], vld[c]};
        const std::uint32_t c_h[4] = {hc[c - 1], hc[c], hcu[c], hcd[c]};
        const std::uint32_t c_v[4] = {vc[c - 1], vc[c], vcu[c], vcd[c]};
        // One tolerance serves both candidates: the smaller of the horizontal candidate's worse
        // difference along the row and the vertical candidate's worse difference along the column.
        // Row differences 10 and 30 with column differences 20 and 25 give min(30, 25) = 25.
        const std::uint32_t lightness_tolerance =
            std::min(std::max(l_h[0], l_h[1]), std::max(l_v[2], l_v[3]));
        const std::uint32_t chroma_tolerance =
            std::min(std::max(c_h[0], c_h[1]), std::max(c_v[2], c_v[3]));
        std::uint32_t count_h = 0;
        std::uint32_t count_v = 0;
        for (int n = 0; n < 4; ++n) {
            // The comparisons are joined with & rather than &&, so both are evaluated without a
            // branch and each neighbour adds 0 or 1. Equality counts as close. The counts stay
            // within 0 to 4, which select_row_body relies on for its byte sums.
            count_h += (l_h[n] <= lightness_tolerance) & (c_h[n] <= chroma_tolerance);
            count_v += (l_v[n] <= lightness_tolerance) & (c_v[n] <= chroma_tolerance);
        }
        map_h[c] = static_cast<std::uint8_t>(count_h);
        map_v[c] = static_cast<std::uint8_t>(count_v);
    }
}

}  // namespace

// The form homogeneity_row uses when it does not take the AVX2 kernel.
ZEL_VECTOR_CLONES
void homogeneity_row_plain(const row_differences& h, const row_differences& v, i32 first, i32 end,
                           std::uint8_t* __restrict map_h, std::uint8_t* __restrict map_v) {
    ZEL_VECTOR_CALL(homogeneity_row_body, h, v, first, end, map_h, map_v);
}

#if ZEL_AVX2_KERNELS
namespace {

ZEL_AVX2_TARGET inline __m256i eight_at(const std::uint32_t* p, i32 c) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + c));
}

// Lanes where x <= t as unsigned numbers: all ones, elsewhere none.
ZEL_AVX2_TARGET inline __m256i at_most_unsigned(__m256i x, __m256i t) {
    // AVX2 compares 32-bit lanes for order as signed numbers alone. The larger of x and t equals t
    // exactly when x <= t, which also holds above 2^31; a signed test would take 3000000000 for a
    // negative number and accept it.
    return _mm256_cmpeq_epi32(_mm256_max_epu32(x, t), t);
}

// Minus the count of neighbours within both tolerances, from the four neighbours' differences
// (left, right, up, down). A lightness difference is one of two 16-bit values, at most 65535,
// so a signed comparison serves; a chroma difference may use all 32 bits.
ZEL_AVX2_TARGET inline __m256i minus_count(const __m256i (&lightness)[4],
                                           const __m256i (&chroma)[4], __m256i lightness_tolerance,
                                           __m256i chroma_tolerance) {
    // A lane that passes both tests is all ones, that is -1, so adding the masks counts downward
    // from 0 to -4.
    __m256i count = _mm256_setzero_si256();
    for (int n = 0; n < 4; ++n) {
        const __m256i within =
            _mm256_andnot_si256(_mm256_cmpgt_epi32(lightness[n], lightness_tolerance),
                                at_most_unsigned(chroma[n], chroma_tolerance));
        count = _mm256_add_epi32(count, within);
    }
    return count;
}

// Sites c .. c + 7 of homogeneity_row_body, lane by lane.
ZEL_AVX2_TARGET inline void homogeneity_eight(const row_differences& h, const row_differences& v,
                                              i32 c, std::uint8_t* map_h, std::uint8_t* map_v) {
    const __m256i l_h[4] = {eight_at(h.along_lightness, c - 1), eight_at(h.along_lightness, c),
                            eight_at(h.up_lightness, c), eight_at(h.down_lightness, c)};
    const __m256i l_v[4] = {eight_at(v.along_lightness, c - 1), eight_at(v.along_lightness, c),
                            eight_at(v.up_lightness, c), eight_at(v.down_lightness, c)};
    const __m256i c_h[4] = {eight_at(h.along_chroma, c - 1), eight_at(h.along_chroma, c),
                            eight_at(h.up_chroma, c), eight_at(h.down_chroma, c)};
    const __m256i c_v[4] = {eight_at(v.along_chroma, c - 1), eight_at(v.along_chroma, c),
                            eight_at(v.up_chroma, c), eight_at(v.down_chroma, c)};
    const __m256i lightness_tolerance =
        _mm256_min_epi32(_mm256_max_epi32(l_h[0], l_h[1]), _mm256_max_epi32(l_v[2], l_v[3]));
    // Chroma needs the unsigned minimum and maximum, since a sum of squares may have its top bit
    // set; for lightness the signed forms above are enough.
    const __m256i chroma_tolerance =
        _mm256_min_epu32(_mm256_max_epu32(c_h[0], c_h[1]), _mm256_max_epu32(c_v[2], c_v[3]));
    const __m256i count_h = minus_count(l_h, c_h, lightness_tolerance, chroma_tolerance);
    const __m256i count_v = minus_count(l_v, c_v, lightness_tolerance, chroma_tolerance);
    // Packed within each 128-bit half: h 0-3, v 0-3 | h 4-7, v 4-7; the quarters reordered to
    // h 0-7, v 0-7, then to bytes, and negated into counts.
    const __m256i words = _mm256_permute4x64_epi64(_mm256_packs_epi32(count_h, count_v), 0xD8);
    const __m128i bytes = _mm_sub_epi8(
        _mm_setzero_si128(),
        _mm_packs_epi16(_mm256_castsi256_si128(words), _mm256_extracti128_si256(words, 1)));
    // Each store writes eight bytes, exactly sites c to c + 7, so nothing beyond end is touched.
    _mm_storel_epi64(reinterpret_cast<__m128i*>(map_h + c), bytes);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(map_v + c), _mm_unpackhi_epi64(bytes, bytes));
}

// Rows of fewer than eight sites go to the scalar body. The last step repeats some sites, which is
// harmless because each count is written outright and not added to the map.
ZEL_AVX2_TARGET void homogeneity_row_avx2(const row_differences& h, const row_differences& v,
                                          i32 first, i32 end, std::uint8_t* map_h,
                                          std::uint8_t* map_v) {
    if (end - first < VECTOR_SITES) {
        homogeneity_row_body(h, v, first, end, map_h, map_v);
        return;
    }
    const i32 last = end - VECTOR_SITES;
    for (i32 c = first;; c = next_eight(c, last)) {
        homogeneity_eight(h, v, c, map_h, map_v);
        if (c == last) break;
    }
}

}  // namespace
#endif

// Writes the counts for first to end - 1 and reads the along differences from first - 1, so first
// must be at least 1. select_row later looks one site and one row further out than it writes, so
// the maps must be filled that much wider.
void homogeneity_row(const row_differences& h, const row_differences& v, i32 first, i32 end,
                     std::uint8_t* map_h, std::uint8_t* map_v) {
#if ZEL_AVX2_KERNELS
    if (machine_has_avx2()) {
        homogeneity_row_avx2(h, v, first, end, map_h, map_v);
        return;
    }
#endif
    homogeneity_row_plain(h, v, first, end, map_h, map_v);
}

namespace {

// Added in 32 bits, since two samples can reach 131070, and rounded down: 100 and 101 give 100.
inline u16 mean(u16 p, u16 q) {
    return static_cast<u16>((std::uint32_t{p} + q) >> 1);
}

}  // namespace

namespace {

// Takes each pixel from the candidate whose homogeneity counts add up higher over the 3 x 3 window
// around it. homogeneity[0] to [2] are the window's three rows, and each must be valid from first
// - 1 to end.
[[gnu::always_inline]] inline void select_row_body(const candidate_rows& h, const candidate_rows& v,
                                                   i32 first, i32 end, u16* __restrict red,
                                                   u16* __restrict green, u16* __restrict blue) {
    const std::uint8_t* __restrict h0 = h.homogeneity[0];
    const std::uint8_t* __restrict h1 = h.homogeneity[1];
    const std::uint8_t* __restrict h2 = h.homogeneity[2];
    const std::uint8_t* __restrict v0 = v.homogeneity[0];
    const std::uint8_t* __restrict v1 = v.homogeneity[1];
    const std::uint8_t* __restrict v2 = v.homogeneity[2];
    const u16* __restrict hr = h.red;
    const u16* __restrict hg = h.green;
    const u16* __restrict hb = h.blue;
    const u16* __restrict vr = v.red;
    const u16* __restrict vg = v.green;
    const u16* __restrict vb = v.blue;
    // Each window sum as three column sums: a column's three counters serve the windows of
    // three sites. The counters are at most 4, so bytes hold the sums (12 and 36).
    std::uint8_t column_h[TILE_SIZE + 1];
    // One element more than a tile is wide, because the column sums are also needed at index end,
    // which may equal TILE_SIZE. Likewise first must be at least 1, as the loop begins at first -
    // 1.
    std::uint8_t column_v[TILE_SIZE + 1];
    for (i32 c = first - 1; c < end + 1; ++c) {
        column_h[c] = static_cast<std::uint8_t>(h0[c] + h1[c] + h2[c]);
        column_v[c] = static_cast<std::uint8_t>(v0[c] + v1[c] + v2[c]);
    }
    for (i32 c = first; c < end; ++c) {
        // Sliding over the column sums saves adding nine counters per site: columns of 12, 9 and
        // 10 give 31. The cast returns the int result to a byte, which holds the maximum of 36.
        const auto sum_h =
            static_cast<std::uint8_t>(column_h[c - 1] + column_h[c] + column_h[c + 1]);
        const auto sum_v =
            static_cast<std::uint8_t>(column_v[c - 1] + column_v[c] + column_v[c + 1]);
        // Equal sums show no preference, so the candidates are averaged. Otherwise the larger sum
        // wins: 30 for horizontal against 33 for vertical takes the vertical one.
        const bool tie = sum_h == sum_v;
        const bool vertical = sum_v > sum_h;
        const u16 r0 = hr[c], r1 = vr[c], g0 = hg[c], g1 = vg[c], b0 = hb[c], b1 = vb[c];
        // The three channels follow the same decision, so a pixel does not combine red from one
        // direction with green from the other.
        red[c] = tie ? mean(r0, r1) : (vertical ? r1 : r0);
        green[c] = tie ? mean(g0, g1) : (vertical ? g1 : g0);
        blue[c] = tie ? mean(b0, b1) : (vertical ? b1 : b0);
    }
}

}  // namespace

// The last stage, called directly and without a hand-written AVX2 twin. The homogeneity maps of
// the rows above and below must be complete before it runs, and the output rows must not overlap
// the candidates.
ZEL_VECTOR_CLONES
void select_row(const candidate_rows& h, const candidate_rows& v, i32 first, i32 end,
                u16* __restrict red, u16* __restrict green, u16* __restrict blue) {
    ZEL_VECTOR_CALL(select_row_body, h, v, first, end, red, green, blue);
}

}  // namespace zel
