// Row kernels of the fast demosaic. Each loop runs over a whole tile row with the row's filter
// phase fixed, computes every site the same branch-free way and picks per site by parity, so the
// compiler can vectorise it; the integer sums and the CIELab floating point are those of the
// plain steps, operation for operation. Used by the row pipeline alone.
#pragma once

#include <cstdint>

#include "demosaic/colour.hpp"

namespace zel {

using u16 = std::uint16_t;
using i16 = std::int16_t;
using i32 = std::int32_t;

// One candidate's differences around a row: along it (site c and c + 1 at index c) and to the
// rows above and below (site c at index c).
struct row_differences {
    const std::uint32_t* along_lightness;
    const std::uint32_t* along_chroma;
    const std::uint32_t* up_lightness;
    const std::uint32_t* up_chroma;
    const std::uint32_t* down_lightness;
    const std::uint32_t* down_chroma;
};

// One candidate's homogeneity rows above, at and below, and its colours at the row.
struct candidate_rows {
    const std::uint8_t* homogeneity[3];
    const u16* red;
    const u16* green;
    const u16* blue;
};

// Both directions' green of one row at every site (the estimate where the site is not green,
// the sample where it is) and each site's sample minus that green.
// Each kernel with a `_plain` twin takes an AVX2 one where the machine has it; the twin is the
// compiler's vectorisation of the same loop, which serves elsewhere.
void green_row(const u16* up2, const u16* up1, const u16* here, const u16* down1, const u16* down2,
               i32 count, i32 green_parity, u16* green_h, u16* green_v, i32* diff_h, i32* diff_v);

void green_row_plain(const u16* __restrict up2, const u16* __restrict up1,
                     const u16* __restrict here, const u16* __restrict down1,
                     const u16* __restrict down2, i32 count, i32 green_parity,
                     u16* __restrict green_h, u16* __restrict green_v, i32* __restrict diff_h,
                     i32* __restrict diff_v);

// Red and blue of one candidate row. A site of the row's own colour (red on even rows, blue on
// odd ones) takes the other colour from its four diagonals; a green site takes the row's colour
// from its left and right neighbours and the other from those above and below.
void red_blue_row(const u16* sample, const u16* green, const i32* diff_up, const i32* diff_here,
                  const i32* diff_down, i32 first, i32 end, i32 green_parity, u16* row_colour,
                  u16* other_colour);

void red_blue_row_plain(const u16* __restrict sample, const u16* __restrict green,
                        const i32* __restrict diff_up, const i32* __restrict diff_here,
                        const i32* __restrict diff_down, i32 first, i32 end, i32 green_parity,
                        u16* __restrict row_colour, u16* __restrict other_colour);

// lab_from_rgb of every site of a row, in the same operations and order; the bounded one leaves
// out the guard of cube_root_index where accumulators_bounded holds for the matrix.
void lab_row_guarded(const u16* red, const u16* green, const u16* blue, i32 first, i32 end,
                     const float* table, const colour_matrix& m, i16* lightness, i16* a, i16* b);

void lab_row_bounded(const u16* red, const u16* green, const u16* blue, i32 first, i32 end,
                     const float* table, const colour_matrix& m, i16* lightness, i16* a, i16* b);

// The differences between each site of one CIELab row and the same site of another (the row
// below, or the same row one site on). Both measures are symmetric, so a pair of neighbours is
// measured once and read by both of its sites.
void pair_differences(const i16* l0, const i16* a0, const i16* b0, const i16* l1, const i16* a1,
                      const i16* b1, i32 first, i32 end, std::uint32_t* lightness,
                      std::uint32_t* chroma);

void pair_differences_plain(const i16* __restrict l0, const i16* __restrict a0,
                            const i16* __restrict b0, const i16* __restrict l1,
                            const i16* __restrict a1, const i16* __restrict b1, i32 first, i32 end,
                            std::uint32_t* __restrict lightness, std::uint32_t* __restrict chroma);

// Per site of a row, how many of the four neighbours lie within both tolerances, in both
// candidates. The lightness differences are those of 16-bit values (at most 65535), as
// pair_differences gives them.
void homogeneity_row(const row_differences& h, const row_differences& v, i32 first, i32 end,
                     std::uint8_t* map_h, std::uint8_t* map_v);

void homogeneity_row_plain(const row_differences& h, const row_differences& v, i32 first, i32 end,
                           std::uint8_t* __restrict map_h, std::uint8_t* __restrict map_v);

// The candidate whose 3 x 3 window is more homogeneous, or the mean of both on a tie.
void select_row(const candidate_rows& h, const candidate_rows& v, i32 first, i32 end,
                u16* __restrict red, u16* __restrict green, u16* __restrict blue);

// lab_row_bounded with the Y and Z accumulations as single-precision fused multiply-adds, eight
// sites a vector instead of four, and the X sum and L as double ones where they round the same;
// only where fused_lab_available says it gives the same values.
void lab_row_fused(const u16* red, const u16* green, const u16* blue, i32 first, i32 end,
                   const float* table, const colour_matrix& m, i16* lightness, i16* a, i16* b);

// Whether every partial sum of the Y and Z accumulations is exact in double for any 16-bit
// channels: then rounding the double sum to float is rounding the exact sum once, which is what
// a fused multiply-add does. Holds when the rows' weights are not negative (each sum at least
// 0.5) and the largest sum over the finest step of the weights stays within 53 bits.
bool fused_accumulation_exact(const colour_matrix& m);

// fused_accumulation_exact and accumulators_bounded hold, and this machine has FMA.
bool fused_lab_available(const colour_matrix& m);

// The CIELab row kernels share one signature; lab_row_for picks the fastest that gives the plain
// values for the matrix on this machine.
using lab_row_kernel = decltype(&lab_row_guarded);
lab_row_kernel lab_row_for(const colour_matrix& m);

// Whether every accumulator stays below 2^30 in magnitude for any 16-bit channels, so that the
// guard before the conversion to an integer can go (it cost a fifth of the index loop).
bool accumulators_bounded(const colour_matrix& m);

}  // namespace zel
