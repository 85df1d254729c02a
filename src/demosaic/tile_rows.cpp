// Row kernels of the tile pipeline. Each loop runs over a whole tile row with the row's filter
// phase fixed, computes every site the same branch-free way and picks per site by parity, so the
// compiler can vectorise it; the integer sums and the CIELab floating point are those of the
// whole-tile steps, operation for operation.
#include "demosaic/tile_rows.hpp"

#include <algorithm>
#include <cmath>

#include "demosaic/tile_pool.hpp"

namespace zel {

namespace {

static_assert(cfa_pattern == 0x94949494, "the row kernels assume the RGGB layout");

// An AVX2 clone beside the baseline one, picked at load time: same operations, wider lanes.
// ThreadSanitizer instruments the resolver, which runs before its runtime exists: none there.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && !defined(__SANITIZE_THREAD__)
#define ZEL_VECTOR_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define ZEL_VECTOR_CLONES
#endif

using u16 = std::uint16_t;
using i16 = std::int16_t;
using i32 = std::int32_t;

constexpr i32 MAX_SAMPLE = 65535;

inline i32 limit(i32 x) {
    return std::min(std::max(x, i32{0}), MAX_SAMPLE);
}

// Gradient-corrected green between neighbours a and b, kept within their range.
inline i32 green_estimate(i32 a, i32 b, i32 centre, i32 far0, i32 far1) {
    const i32 e = (2 * (a + b + centre) - far0 - far1) >> 2;
    return std::max(std::min(e, std::max(a, b)), std::min(a, b));
}

// Both directions' green of one row at every site (the estimate where the site is not green,
// the sample where it is) and each site's sample minus that green.
ZEL_VECTOR_CLONES
void green_row(const u16* __restrict up2, const u16* __restrict up1, const u16* __restrict here,
               const u16* __restrict down1, const u16* __restrict down2, i32 count,
               i32 green_parity, u16* __restrict green_h, u16* __restrict green_v,
               i32* __restrict diff_h, i32* __restrict diff_v) {
    for (i32 c = 0; c < count; ++c) {
        const i32 centre = here[c];
        const i32 eh = green_estimate(here[c - 1], here[c + 1], centre, here[c - 2], here[c + 2]);
        const i32 ev = green_estimate(up1[c], down1[c], centre, up2[c], down2[c]);
        const bool is_green = (c & 1) == green_parity;
        const i32 gh = is_green ? centre : eh;
        const i32 gv = is_green ? centre : ev;
        green_h[c] = static_cast<u16>(gh);
        green_v[c] = static_cast<u16>(gv);
        diff_h[c] = centre - gh;
        diff_v[c] = centre - gv;
    }
}

// Red and blue of one candidate row. A site of the row's own colour (red on even rows, blue on
// odd ones) takes the other colour from its four diagonals; a green site takes the row's colour
// from its left and right neighbours and the other from those above and below.
ZEL_VECTOR_CLONES
void red_blue_row(const u16* __restrict sample, const u16* __restrict green,
                  const i32* __restrict diff_up, const i32* __restrict diff_here,
                  const i32* __restrict diff_down, i32 first, i32 end, i32 green_parity,
                  u16* __restrict row_colour, u16* __restrict other_colour) {
    for (i32 c = first; c < end; ++c) {
        const i32 g = green[c];
        const i32 along_row = ((diff_here[c - 1] + diff_here[c + 1]) >> 1) + g;
        const i32 along_column = ((diff_up[c] + diff_down[c]) >> 1) + g;
        const i32 diagonal =
            ((diff_up[c - 1] + diff_up[c + 1] + diff_down[c - 1] + diff_down[c + 1] + 1) >> 2) + g;
        const i32 own = sample[c];
        const i32 across = limit(along_row);
        const i32 vertical = limit(along_column);
        const i32 diagonals = limit(diagonal);
        const i32 is_green = -static_cast<i32>((c & 1) == green_parity);  // all ones or zero
        row_colour[c] = static_cast<u16>((across & is_green) | (own & ~is_green));
        other_colour[c] = static_cast<u16>((vertical & is_green) | (diagonals & ~is_green));
    }
}

// Table index of an accumulator known to lie well inside the 32-bit range, where the guard of
// cube_root_index changes nothing.
inline std::uint32_t bounded_cube_root_index(double accumulator) {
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
    const auto index = [](double accumulator) {
        return bounded ? bounded_cube_root_index(accumulator) : cube_root_index(accumulator);
    };
    const double m00 = m[0][0], m01 = m[0][1], m02 = m[0][2];
    const double m10 = m[1][0], m11 = m[1][1], m12 = m[1][2];
    const double m20 = m[2][0], m21 = m[2][1], m22 = m[2][2];
    std::uint32_t index_x[TILE_SIZE];
    std::uint32_t index_y[TILE_SIZE];
    std::uint32_t index_z[TILE_SIZE];
    for (i32 c = first; c < end; ++c) {
        const double r = red[c], g = green[c], bl = blue[c];
        double x = 0.5;
        x += r * m00;
        x += g * m01;
        x += bl * m02;
        float y = 0.5F;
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

ZEL_VECTOR_CLONES
void lab_row_guarded(const u16* red, const u16* green, const u16* blue, i32 first, i32 end,
                     const float* table, const colour_matrix& m, i16* lightness, i16* a, i16* b) {
    lab_row_body<false>(red, green, blue, first, end, table, m, lightness, a, b);
}

ZEL_VECTOR_CLONES
void lab_row_bounded(const u16* red, const u16* green, const u16* blue, i32 first, i32 end,
                     const float* table, const colour_matrix& m, i16* lightness, i16* a, i16* b) {
    lab_row_body<true>(red, green, blue, first, end, table, m, lightness, a, b);
}

// Whether every accumulator stays below 2^30 in magnitude for any 16-bit channels, so that the
// guard before the conversion to an integer can go (it cost a fifth of the index loop).
bool accumulators_bounded(const colour_matrix& m) {
    constexpr double limit = 1073741824.0;  // 2^30, far inside the 32-bit range
    for (std::uint32_t i = 0; i < 3; ++i) {
        double weight = 0;
        for (std::uint32_t j = 0; j < colour_count; ++j) weight += std::abs(double{m[i][j]});
        if (!(0.5 + 65535.0 * weight < limit)) return false;  // also when not finite
    }
    return true;
}

inline std::uint32_t chroma_difference(i32 a0, i32 a1, i32 b0, i32 b1) {
    const auto da = static_cast<std::uint32_t>(a0 - a1);
    const auto db = static_cast<std::uint32_t>(b0 - b1);
    return da * da + db * db;
}

// The differences between each site of one CIELab row and the same site of another (the row
// below, or the same row one site on). Both measures are symmetric, so a pair of neighbours is
// measured once and read by both of its sites.
ZEL_VECTOR_CLONES
void pair_differences(const i16* __restrict l0, const i16* __restrict a0, const i16* __restrict b0,
                      const i16* __restrict l1, const i16* __restrict a1, const i16* __restrict b1,
                      i32 first, i32 end, std::uint32_t* __restrict lightness,
                      std::uint32_t* __restrict chroma) {
    for (i32 c = first; c < end; ++c) {
        const i32 dl = l0[c] - l1[c];
        lightness[c] = static_cast<std::uint32_t>(dl < 0 ? -dl : dl);
        chroma[c] = chroma_difference(a0[c], a1[c], b0[c], b1[c]);
    }
}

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

// Per site of a row, how many of the four neighbours lie within both tolerances, in both
// candidates.
ZEL_VECTOR_CLONES
void homogeneity_row(const row_differences& h, const row_differences& v, i32 first, i32 end,
                     std::uint8_t* __restrict map_h, std::uint8_t* __restrict map_v) {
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
        const std::uint32_t lightness_tolerance =
            std::min(std::max(l_h[0], l_h[1]), std::max(l_v[2], l_v[3]));
        const std::uint32_t chroma_tolerance =
            std::min(std::max(c_h[0], c_h[1]), std::max(c_v[2], c_v[3]));
        std::uint32_t count_h = 0;
        std::uint32_t count_v = 0;
        for (int n = 0; n < 4; ++n) {
            count_h += (l_h[n] <= lightness_tolerance) & (c_h[n] <= chroma_tolerance);
            count_v += (l_v[n] <= lightness_tolerance) & (c_v[n] <= chroma_tolerance);
        }
        map_h[c] = static_cast<std::uint8_t>(count_h);
        map_v[c] = static_cast<std::uint8_t>(count_v);
    }
}

// One candidate's homogeneity rows above, at and below, and its colours at the row.
struct candidate_rows {
    const std::uint8_t* homogeneity[3];
    const u16* red;
    const u16* green;
    const u16* blue;
};

inline u16 mean(u16 p, u16 q) {
    return static_cast<u16>((std::uint32_t{p} + q) >> 1);
}

// The candidate whose 3 x 3 window is more homogeneous, or the mean of both on a tie.
ZEL_VECTOR_CLONES
void select_row(const candidate_rows& h, const candidate_rows& v, i32 first, i32 end,
                u16* __restrict red, u16* __restrict green, u16* __restrict blue) {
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
    for (i32 c = first; c < end; ++c) {
        const i32 sum_h = h0[c - 1] + h0[c] + h0[c + 1] + h1[c - 1] + h1[c] + h1[c + 1] +
                          h2[c - 1] + h2[c] + h2[c + 1];
        const i32 sum_v = v0[c - 1] + v0[c] + v0[c + 1] + v1[c - 1] + v1[c] + v1[c + 1] +
                          v2[c - 1] + v2[c] + v2[c + 1];
        const bool tie = sum_h == sum_v;
        const bool vertical = sum_v > sum_h;
        const u16 r0 = hr[c], r1 = vr[c], g0 = hg[c], g1 = vg[c], b0 = hb[c], b1 = vb[c];
        red[c] = tie ? mean(r0, r1) : (vertical ? r1 : r0);
        green[c] = tie ? mean(g0, g1) : (vertical ? g1 : g0);
        blue[c] = tie ? mean(b0, b1) : (vertical ? b1 : b0);
    }
}

// Ends (exclusive, tile-relative) of each step's rows or columns in a tile; every step starts
// one further in than the step before it.
struct step_ends {
    std::uint32_t green, red_blue, homogeneity, select;
};

step_ends ends_of(std::uint32_t origin, std::uint32_t extent) {
    return {tile_range_end(origin, TILE_SIZE, extent - 2),
            tile_range_end(origin, TILE_SIZE - 1, extent - 3),
            tile_range_end(origin, TILE_SIZE - 2, extent - 4),
            tile_range_end(origin, TILE_SIZE - 3, extent - 5)};
}

// The pipeline over one tile. Step t computes green row t, red, blue and CIELab of row t - 1,
// homogeneity of row t - 2 and the selection of row t - 3: each reads rows that the steps
// before it finished at t or earlier.
class tile_pipeline {
  public:
    tile_pipeline(const mosaic_source& source, const lab_support& lab, tile_origin origin,
                  tile_row_buffer& work)
        : source_(source),
          lab_(lab),
          origin_(origin),
          work_(work),
          rows_(ends_of(origin.top, frame_height)),
          cols_(ends_of(origin.left, frame_width)),
          bounded_(accumulators_bounded(lab.cam_to_xyz)) {}

    void run(std::uint32_t tile, selection_sink& sink) {
        for (std::int32_t r = -2; r < 2; ++r) load_mosaic(r);
        for (std::uint32_t t = 0; t < rows_.green + 3; ++t) {
            if (t < rows_.green) {
                load_mosaic(static_cast<std::int32_t>(t) + 2);
                build_green(t);
            }
            if (t >= 2 && t - 1 < rows_.red_blue) build_red_blue(t - 1);
            if (t >= 4 && t - 2 < rows_.homogeneity) build_homogeneity(t - 2);
            if (t >= 6 && t - 3 < rows_.select) select(tile, t - 3, sink);
        }
    }

  private:
    // Row r of the tile (from -2) as the ring holds it, at tile column 0.
    std::uint16_t* mosaic_row(std::int32_t r) {
        return work_.mosaic[static_cast<std::uint32_t>(r + 2) % MOSAIC_RING].data() + MOSAIC_MARGIN;
    }

    void load_mosaic(std::int32_t r) {
        // Rows the green step reaches stop two short of the frame; the ring holds no more.
        if (r >= static_cast<std::int32_t>(rows_.green) + 2) return;
        source_.load_row(static_cast<std::uint32_t>(static_cast<std::int32_t>(origin_.top) + r),
                         origin_.left - MOSAIC_MARGIN, cols_.green + 2 * MOSAIC_MARGIN,
                         mosaic_row(r) - MOSAIC_MARGIN);
    }

    // Parity of the tile columns whose sites are green in frame row `row`.
    std::uint32_t green_parity(std::uint32_t r) const {
        return colour_at(origin_.top + r, origin_.left) == green ? 0U : 1U;
    }

    void build_green(std::uint32_t r) {
        const auto s = static_cast<std::int32_t>(r);
        const std::uint32_t slot = r % ROW_RING;
        green_row(mosaic_row(s - 2), mosaic_row(s - 1), mosaic_row(s), mosaic_row(s + 1),
                  mosaic_row(s + 2), static_cast<i32>(cols_.green),
                  static_cast<i32>(green_parity(r)), work_.green[HORIZONTAL][slot].data(),
                  work_.green[VERTICAL][slot].data(),
                  work_.colour_minus_green[HORIZONTAL][slot].data(),
                  work_.colour_minus_green[VERTICAL][slot].data());
    }

    void build_red_blue(std::uint32_t r) {
        const std::uint32_t slot = r % ROW_RING;
        const bool red_row = colour_at(origin_.top + r, origin_.left + 1 - green_parity(r)) == red;
        for (std::uint32_t d = 0; d < DIRECTION_COUNT; ++d) {
            const auto& diff = work_.colour_minus_green[d];
            u16* own = (red_row ? work_.red : work_.blue)[d][slot].data();
            u16* other = (red_row ? work_.blue : work_.red)[d][slot].data();
            red_blue_row(mosaic_row(static_cast<std::int32_t>(r)), work_.green[d][slot].data(),
                         diff[(r - 1) % ROW_RING].data(), diff[slot].data(),
                         diff[(r + 1) % ROW_RING].data(), 1, static_cast<i32>(cols_.red_blue),
                         static_cast<i32>(green_parity(r)), own, other);
            (bounded_ ? lab_row_bounded : lab_row_guarded)(
                work_.red[d][slot].data(), work_.green[d][slot].data(), work_.blue[d][slot].data(),
                1, static_cast<i32>(cols_.red_blue), lab_.cube_root_table, lab_.cam_to_xyz,
                work_.lightness[d][slot].data(), work_.a[d][slot].data(), work_.b[d][slot].data());
        }
    }

    // Differences of candidate d between row r and row r + 1, into ring slot r.
    void measure_down(std::uint32_t d, std::uint32_t r) {
        const std::uint32_t here = r % ROW_RING;
        const std::uint32_t below = (r + 1) % ROW_RING;
        const std::uint32_t slot = r % DIFFERENCE_RING;
        pair_differences(work_.lightness[d][here].data(), work_.a[d][here].data(),
                         work_.b[d][here].data(), work_.lightness[d][below].data(),
                         work_.a[d][below].data(), work_.b[d][below].data(), 2,
                         static_cast<i32>(cols_.homogeneity), work_.down_lightness[d][slot].data(),
                         work_.down_chroma[d][slot].data());
    }

    // Differences of candidate d between each site of row r and the next site.
    void measure_along(std::uint32_t d, std::uint32_t r) {
        const std::uint32_t here = r % ROW_RING;
        const i16* l = work_.lightness[d][here].data();
        const i16* a = work_.a[d][here].data();
        const i16* b = work_.b[d][here].data();
        pair_differences(l, a, b, l + 1, a + 1, b + 1, 1, static_cast<i32>(cols_.homogeneity),
                         work_.along_lightness[d].data(), work_.along_chroma[d].data());
    }

    row_differences differences_at(std::uint32_t d, std::uint32_t r) const {
        const std::uint32_t up = (r - 1) % DIFFERENCE_RING;
        const std::uint32_t down = r % DIFFERENCE_RING;
        return {work_.along_lightness[d].data(),      work_.along_chroma[d].data(),
                work_.down_lightness[d][up].data(),   work_.down_chroma[d][up].data(),
                work_.down_lightness[d][down].data(), work_.down_chroma[d][down].data()};
    }

    void build_homogeneity(std::uint32_t r) {
        const std::uint32_t slot = r % ROW_RING;
        for (std::uint32_t d = 0; d < DIRECTION_COUNT; ++d) {
            // The first row's upper pair has not been measured by a row before it.
            if (r == 2) measure_down(d, r - 1);
            measure_down(d, r);
            measure_along(d, r);
        }
        homogeneity_row(differences_at(HORIZONTAL, r), differences_at(VERTICAL, r), 2,
                        static_cast<i32>(cols_.homogeneity),
                        work_.homogeneity[HORIZONTAL][slot].data(),
                        work_.homogeneity[VERTICAL][slot].data());
    }

    candidate_rows candidate_at(std::uint32_t d, std::uint32_t r) const {
        const std::uint32_t slot = r % ROW_RING;
        candidate_rows rows{};
        for (std::uint32_t i = 0; i < 3; ++i) {
            rows.homogeneity[i] = work_.homogeneity[d][(r + i - 1) % ROW_RING].data();
        }
        rows.red = work_.red[d][slot].data();
        rows.green = work_.green[d][slot].data();
        rows.blue = work_.blue[d][slot].data();
        return rows;
    }

    void select(std::uint32_t tile, std::uint32_t r, selection_sink& sink) {
        auto& out = work_.selected;
        select_row(candidate_at(HORIZONTAL, r), candidate_at(VERTICAL, r), 3,
                   static_cast<i32>(cols_.select), out[0].data(), out[1].data(), out[2].data());
        sink.write(tile, {origin_.top + r, origin_.left + 3, cols_.select - 3, out[0].data() + 3,
                          out[1].data() + 3, out[2].data() + 3});
    }

    const mosaic_source& source_;
    const lab_support& lab_;
    const tile_origin origin_;
    tile_row_buffer& work_;
    const step_ends rows_;
    const step_ends cols_;
    const bool bounded_;
};

}  // namespace

namespace {

// The two filter colours of a row as constants, so that the strided loads vectorise.
template <std::uint32_t even_slot, std::uint32_t odd_slot>
void own_samples(const cell* __restrict cells, std::uint32_t count, std::uint16_t* __restrict out) {
    std::uint32_t c = 0;
    for (; c + 1 < count; c += 2) {
        out[c] = cells[c][even_slot];
        out[c + 1] = cells[c + 1][odd_slot];
    }
    if (c < count) out[c] = cells[c][even_slot];
}

}  // namespace

void plane_mosaic::load_row(std::uint32_t row, std::uint32_t first, std::uint32_t count,
                            std::uint16_t* out) const {
    const cell* cells = &plane_.at(row, first);
    const std::uint32_t even = colour_at(row, first);
    if (even == red) {
        own_samples<red, green>(cells, count, out);
    } else if (even == green && colour_at(row, first + 1) == red) {
        own_samples<green, red>(cells, count, out);
    } else if (even == green) {
        own_samples<green, blue>(cells, count, out);
    } else {
        own_samples<blue, green>(cells, count, out);
    }
}

void plane_write_back::write(std::uint32_t /*tile*/, const selected_row& values) {
    cell* cells = &plane_.at(values.row, values.first);
    const std::uint16_t* const channels[3] = {values.red, values.green, values.blue};
    // Sites alternate between two filter colours along a row: one loop per phase, each writing
    // its two other slots.
    for (std::uint32_t phase = 0; phase < 2; ++phase) {
        const std::uint32_t own = colour_at(values.row, values.first + phase);
        const std::uint32_t k0 = own == red ? green : red;
        const std::uint32_t k1 = own == blue ? green : blue;
        const std::uint16_t* from0 = channels[k0];
        const std::uint16_t* from1 = channels[k1];
        for (std::uint32_t c = phase; c < values.count; c += 2) {
            cells[c][k0] = from0[c];
            cells[c][k1] = from1[c];
        }
    }
}

std::unique_ptr<tile_row_buffer> make_tile_row_buffer() {
    return std::make_unique_for_overwrite<tile_row_buffer>();
}

void process_tile_rows(const mosaic_source& source, const lab_support& lab, tile_origin origin,
                       std::uint32_t tile, selection_sink& sink, tile_row_buffer& work) {
    tile_pipeline(source, lab, origin, work).run(tile, sink);
}

void run_tile_rows(const mosaic_source& source, const lab_support& lab, selection_sink& sink,
                   std::uint32_t threads, caller_role role, const std::function<void()>& caller_job,
                   const thread_starter& start) {
    const std::vector<tile_origin> origins = tile_origins();
    tile_queue queue(static_cast<std::uint32_t>(origins.size()));
    const std::uint32_t participants = std::max(threads, 1U);
    // Taken here, so that a failed allocation reaches the caller rather than a worker.
    std::vector<std::unique_ptr<tile_row_buffer>> buffers(participants);
    for (auto& buffer : buffers) buffer = make_tile_row_buffer();
    const auto work = [&](std::uint32_t worker) {
        for (std::uint32_t t = queue.take(); t < queue.count(); t = queue.take()) {
            process_tile_rows(source, lab, origins[t], t, sink, *buffers[worker]);
        }
    };
    // A helping caller is one of the threads: it starts at once, where a new thread may wait a
    // millisecond or more for a core on a busy or virtual machine.
    const std::uint32_t helper = role == caller_role::takes_tiles_after_job ? 1 : 0;
    const std::vector<std::jthread> pool = start_workers(
        participants - helper, [&](std::uint32_t i) { work(i + helper); }, start);
    if (pool.empty() && helper == 0) work(0);
    caller_job();
    if (helper != 0) work(0);
}

}  // namespace zel
