// Homogeneity of the two candidates and the choice between them. All differences and
// tolerances are unsigned 32-bit: a large chroma step must rank above every smaller one.
#include <algorithm>
#include <cstdlib>

#include "demosaic/reference.hpp"

namespace zel {

namespace {

// These values index neighbour_offsets and the inner arrays of per_neighbour, so their order must
// stay that of the offsets.
enum neighbour : std::uint32_t { left, right, up, down };
constexpr std::uint32_t NEIGHBOUR_COUNT = 4;

// Applied without a bounds check, so a cell needs all four neighbours inside the computed Lab
// values; the homogeneity range ensures this by starting one cell further in than the red_blue
// step and ending one earlier.
constexpr std::array<std::ptrdiff_t, NEIGHBOUR_COUNT> neighbour_offsets = {
    -1, +1, -std::ptrdiff_t{TILE_SIZE}, +std::ptrdiff_t{TILE_SIZE}};

using per_neighbour = std::array<std::array<std::uint32_t, NEIGHBOUR_COUNT>, DIRECTION_COUNT>;

struct differences {
    per_neighbour lightness_diff;
    per_neighbour chroma_diff;
};

differences differences_at(const work_buffer& work, std::size_t t) {
    differences diff{};
    for (std::uint32_t d = 0; d < DIRECTION_COUNT; ++d) {
        const lab_triple* here = &work.lab_candidates[d][t];
        for (std::uint32_t n = 0; n < NEIGHBOUR_COUNT; ++n) {
            const lab_triple& other = here[neighbour_offsets[n]];
            const std::int32_t dl = std::int32_t{(*here)[0]} - other[0];
            // A negative difference wraps, but its square modulo 2^32 is still right: -3 squares
            // to 9. With table values from 16/116 to 1, a stays within 27586 of zero and b within
            // 11034, so the sum below reaches at most about 3.53 billion, which fits unsigned 32
            // bits but not signed.
            const auto da = static_cast<std::uint32_t>(std::int32_t{(*here)[1]} - other[1]);
            const auto db = static_cast<std::uint32_t>(std::int32_t{(*here)[2]} - other[2]);
            diff.lightness_diff[d][n] = static_cast<std::uint32_t>(std::abs(dl));
            diff.chroma_diff[d][n] = da * da + db * db;
        }
    }
    return diff;
}

// The smaller of the horizontal candidate's spread along the row and the vertical
// candidate's spread along the column.
std::uint32_t tolerance(const per_neighbour& diff) {
    // With horizontal spreads 10 and 40 and vertical spreads 25 and 5, the result is min(40, 25) =
    // 25. Both candidates are then held to this one limit, which keeps their counts comparable.
    return std::min(std::max(diff[HORIZONTAL][left], diff[HORIZONTAL][right]),
                    std::max(diff[VERTICAL][up], diff[VERTICAL][down]));
}

// Reads the Lab values of both directions around the cell, so the red and blue step must be
// complete for both before this runs.
void count_homogeneous_neighbours(work_buffer& work, std::size_t t) {
    const differences diff = differences_at(work, t);
    const std::uint32_t lightness_tolerance = tolerance(diff.lightness_diff);
    const std::uint32_t chroma_tolerance = tolerance(diff.chroma_diff);
    for (std::uint32_t d = 0; d < DIRECTION_COUNT; ++d) {
        std::uint8_t count = 0;
        for (std::uint32_t n = 0; n < NEIGHBOUR_COUNT; ++n) {
            // A neighbour must pass both tests. The comparison includes equality, so in a flat
            // area, where differences and tolerances are all 0, the count is the full 4.
            if (diff.lightness_diff[d][n] <= lightness_tolerance &&
                diff.chroma_diff[d][n] <= chroma_tolerance) {
                ++count;
            }
        }
        work.homogeneity_maps[d][t] = count;
    }
}

// Adds the counts over the 3 x 3 window, giving 0 to 36. Row and column must be at least 1, or the
// unsigned subtraction wraps; the selection step starts at 3, so its windows stay within the
// computed counts.
std::uint32_t homogeneity_sum(const work_buffer& work, std::uint32_t d, std::uint32_t row,
                              std::uint32_t col) {
    std::uint32_t sum = 0;
    for (std::uint32_t r = row - 1; r <= row + 1; ++r) {
        for (std::uint32_t c = col - 1; c <= col + 1; ++c) {
            sum += work.homogeneity_maps[d][tile_index(r, c)];
        }
    }
    return sum;
}

// Both candidates carry the site's measured value in its own channel, so every branch keeps it.
void write_selected(selection choice, const rgb_value& h, const rgb_value& v, cell& out) {
    switch (choice) {
        case selection::mean:
            for (std::uint32_t k = 0; k < colour_count; ++k) {
                // The sum is formed in 32 bits because two samples can reach 131070. The shift
                // rounds down: 100 and 101 give 100.
                out[k] = static_cast<std::uint16_t>((std::uint32_t{h[k]} + v[k]) >> 1);
            }
            break;
        case selection::horizontal:
            std::copy(h.begin(), h.end(), out.begin());
            break;
        case selection::vertical:
            std::copy(v.begin(), v.end(), out.begin());
            break;
    }
}

}  // namespace

// In a full tile the counts cover rows and columns 2 to 253, one cell inside the Lab values on
// each side.
void build_homogeneity_maps(tile_origin origin, work_buffer& work) {
    for (auto& map : work.homogeneity_maps) map.fill(0);
    const step_range rows = step_range_of(tile_step::homogeneity, origin.top, frame_height);
    const step_range cols = step_range_of(tile_step::homogeneity, origin.left, frame_width);
    for (std::uint32_t r = rows.first; r < rows.end; ++r) {
        for (std::uint32_t c = cols.first; c < cols.end; ++c) {
            count_homogeneous_neighbours(work, tile_index(r, c));
        }
    }
}

// Only an exact tie gives the mean; sums of 30 and 29 already take the first candidate whole.
selection select_at(const work_buffer& work, std::uint32_t row, std::uint32_t col) {
    const std::uint32_t horizontal = homogeneity_sum(work, HORIZONTAL, row, col);
    const std::uint32_t vertical = homogeneity_sum(work, VERTICAL, row, col);
    if (horizontal == vertical) return selection::mean;
    return vertical > horizontal ? selection::vertical : selection::horizontal;
}

// A full tile writes rows and columns 3 to 252, which is 250 cells or one TILE_STEP, so
// neighbouring tiles' blocks meet without gap or overlap. The first begins at frame cell 2 + 3 =
// 5, right after the border band.
void select_and_write_back(const work_buffer& work, tile_origin origin, image_plane& plane) {
    const step_range rows = step_range_of(tile_step::select, origin.top, frame_height);
    const step_range cols = step_range_of(tile_step::select, origin.left, frame_width);
    for (std::uint32_t r = rows.first; r < rows.end; ++r) {
        cell* row = &plane.at(origin.top + r, origin.left);
        for (std::uint32_t c = cols.first; c < cols.end; ++c) {
            const std::size_t t = tile_index(r, c);
            const rgb_value& h = work.rgb_candidates[HORIZONTAL][t];
            const rgb_value& v = work.rgb_candidates[VERTICAL][t];
            write_selected(select_at(work, r, c), h, v, row[c]);
        }
    }
}

}  // namespace zel
