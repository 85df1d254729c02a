// The horizontal and vertical candidates of a tile. Sums of 16-bit samples are formed in signed
// 32 bits; >> on a negative sum is the floor of the quotient, as the corrections need.
#include <algorithm>

#include "demosaic/reference.hpp"

namespace zel {

namespace {

constexpr std::int32_t MAX_SAMPLE = 65535;
// Offset of the cell one tile row further down.
constexpr std::ptrdiff_t TILE_STRIDE = TILE_SIZE;

struct site_rows {
    const cell* up;
    const cell* here;
    const cell* down;
};

const cell* row_of(const image_plane& plane, std::uint32_t row) {
    return plane.cells.data() + std::size_t{row} * frame_width;
}

std::int32_t limit(std::int32_t x) {
    return std::clamp(x, std::int32_t{0}, MAX_SAMPLE);
}

// Gradient-corrected green between neighbours a and b, kept within their range so that a
// steep colour step cannot push it outside the greens it was made from.
std::uint16_t green_estimate(std::int32_t a, std::int32_t b, std::int32_t centre, std::int32_t far0,
                             std::int32_t far1) {
    std::int32_t e = (2 * (a + b + centre) - far0 - far1) >> 2;
    const auto [lower, upper] = std::minmax(a, b);
    if (e >= upper) e = upper;
    if (e < lower) e = lower;
    return static_cast<std::uint16_t>(e);
}

void build_green_row(const image_plane& plane, tile_origin origin, std::uint32_t r,
                     work_buffer& work) {
    const std::uint32_t i = origin.top + r;
    const cell* up2 = row_of(plane, i - 2);
    const cell* up1 = row_of(plane, i - 1);
    const cell* here = row_of(plane, i);
    const cell* down1 = row_of(plane, i + 1);
    const cell* down2 = row_of(plane, i + 2);
    const std::uint32_t c_end = step_range_of(tile_step::green, origin.left, frame_width).end;
    const std::uint32_t c0 = colour_at(i, origin.left) & 1U;
    const std::uint32_t k = colour_at(i, origin.left + c0);
    for (std::uint32_t c = c0; c < c_end; c += 2) {
        const std::uint32_t j = origin.left + c;
        const std::size_t t = tile_index(r, c);
        const std::int32_t centre = here[j][k];
        work.rgb_candidates[HORIZONTAL][t][green] = green_estimate(
            here[j - 1][green], here[j + 1][green], centre, here[j - 2][k], here[j + 2][k]);
        work.rgb_candidates[VERTICAL][t][green] =
            green_estimate(up1[j][green], down1[j][green], centre, up2[j][k], down2[j][k]);
    }
}

// A green site takes each other colour from the pair of sites that carry it.
void complete_green_site(site_rows rows, std::uint32_t i, std::uint32_t j, rgb_value* candidate) {
    rgb_value& out = *candidate;
    const std::uint32_t k = colour_at(i + 1, j);
    const std::uint32_t side = 2 - k;
    const std::int32_t base = rows.here[j][green];
    const std::int32_t across = rows.here[j - 1][side] + rows.here[j + 1][side] -
                                candidate[-1][green] - candidate[1][green];
    const std::int32_t along = rows.up[j][k] + rows.down[j][k] - candidate[-TILE_STRIDE][green] -
                               candidate[TILE_STRIDE][green];
    out[side] = static_cast<std::uint16_t>(limit((across >> 1) + base));
    out[k] = static_cast<std::uint16_t>(limit((along >> 1) + base));
}

// A red or blue site takes the other of the two from its four diagonal neighbours.
void complete_red_blue_site(site_rows rows, std::uint32_t j, std::uint32_t f,
                            rgb_value* candidate) {
    rgb_value& out = *candidate;
    const std::uint32_t k = 2 - f;
    const std::int32_t diagonal =
        rows.up[j - 1][k] + rows.up[j + 1][k] + rows.down[j - 1][k] + rows.down[j + 1][k] -
        candidate[-TILE_STRIDE - 1][green] - candidate[-TILE_STRIDE + 1][green] -
        candidate[TILE_STRIDE - 1][green] - candidate[TILE_STRIDE + 1][green];
    out[k] = static_cast<std::uint16_t>(limit(((diagonal + 1) >> 2) + out[green]));
}

void build_red_blue_row(const image_plane& plane, const colour_tables& tables, tile_origin origin,
                        std::uint32_t d, std::uint32_t r, work_buffer& work) {
    const std::uint32_t i = origin.top + r;
    const site_rows rows{row_of(plane, i - 1), row_of(plane, i), row_of(plane, i + 1)};
    const step_range cols = step_range_of(tile_step::red_blue, origin.left, frame_width);
    for (std::uint32_t c = cols.first; c < cols.end; ++c) {
        const std::uint32_t j = origin.left + c;
        const std::size_t t = tile_index(r, c);
        rgb_value* candidate = &work.rgb_candidates[d][t];
        const std::uint32_t f = colour_at(i, j);
        if (f == green) {
            complete_green_site(rows, i, j, candidate);
        } else {
            complete_red_blue_site(rows, j, f, candidate);
        }
        (*candidate)[f] = rows.here[j][f];
        work.lab_candidates[d][t] = lab_from_rgb(tables, *candidate);
    }
}

}  // namespace

void build_green_candidates(const image_plane& plane, tile_origin origin, work_buffer& work) {
    const step_range rows = step_range_of(tile_step::green, origin.top, frame_height);
    for (std::uint32_t r = rows.first; r < rows.end; ++r) build_green_row(plane, origin, r, work);
}

void build_red_blue_candidates(const image_plane& plane, const colour_tables& tables,
                               tile_origin origin, work_buffer& work) {
    const step_range rows = step_range_of(tile_step::red_blue, origin.top, frame_height);
    for (std::uint32_t d = 0; d < DIRECTION_COUNT; ++d) {
        for (std::uint32_t r = rows.first; r < rows.end; ++r) {
            build_red_blue_row(plane, tables, origin, d, r, work);
        }
    }
}

}  // namespace zel
