#include <gtest/gtest.h>

#include <memory>

#include "demosaic/reference.hpp"
#include "mosaic_support.hpp"

namespace zel {
namespace {

constexpr tile_origin first_tile{2, 2};
// Tile cell whose counters the cases read.
constexpr std::uint32_t R = 10;
constexpr std::uint32_t C = 10;

// The cell and its four neighbours (left, right, up, down) in one candidate.
struct cross {
    lab_triple centre;
    std::array<lab_triple, 4> neighbour;
};

struct homogeneity_case {
    const char* name;
    cross horizontal;
    cross vertical;
    std::uint8_t expected_horizontal;
    std::uint8_t expected_vertical;
};

// Tolerances come from the horizontal candidate's left/right and the vertical one's up/down.
const homogeneity_case homogeneity_cases[] = {
    {"uniform", {}, {}, 4, 4},
    // Lightness tolerance 6: a difference of exactly 6 counts.
    {"equal_to_tolerance_counts",
     {{}, {{{6, 0, 0}, {}, {6, 0, 0}, {}}}},
     {{}, {{{6, 0, 0}, {}, {6, 0, 0}, {}}}},
     4,
     4},
    // Tolerances 6 and 9: the horizontal up neighbour meets lightness only, the vertical left
    // neighbour chroma only.
    {"single_tolerance_met_does_not_count",
     {{}, {{{6, 3, 0}, {}, {6, 4, 0}, {}}}},
     {{}, {{{7, 0, 3}, {}, {6, 3, 0}, {}}}},
     3,
     3},
    // An a step of 50,000 gives chroma_diff 2.5e9, above the tolerance 4 when unsigned.
    {"large_chroma_step_ranks_high",
     {{0, 25000, 0}, {{{0, -25000, 0}, {0, 25000, 0}, {0, 25000, 0}, {0, 25000, 0}}}},
     {{}, {{{}, {}, {0, 2, 0}, {}}}},
     3,
     4},
    {"large_chroma_step_within_equal_tolerance",
     {{0, 25000, 0}, {{{0, -25000, 0}, {0, 25000, 0}, {0, 25000, 0}, {0, 25000, 0}}}},
     {{0, 25000, 0}, {{{0, 25000, 0}, {0, 25000, 0}, {0, -25000, 0}, {0, 25000, 0}}}},
     4,
     4},
};

class HomogeneityTest : public ::testing::TestWithParam<homogeneity_case> {};

TEST_P(HomogeneityTest, CountsNeighboursWithinBothTolerances) {
    const homogeneity_case& c = GetParam();
    auto work = std::make_unique<work_buffer>();
    const std::array<std::size_t, 4> neighbours = {tile_index(R, C - 1), tile_index(R, C + 1),
                                                   tile_index(R - 1, C), tile_index(R + 1, C)};
    for (std::uint32_t d = 0; d < DIRECTION_COUNT; ++d) {
        const cross& values = d == HORIZONTAL ? c.horizontal : c.vertical;
        work->lab_candidates[d][tile_index(R, C)] = values.centre;
        for (std::uint32_t n = 0; n < 4; ++n) {
            work->lab_candidates[d][neighbours[n]] = values.neighbour[n];
        }
    }
    build_homogeneity_maps(first_tile, *work);
    EXPECT_EQ(work->homogeneity_maps[HORIZONTAL][tile_index(R, C)], c.expected_horizontal);
    EXPECT_EQ(work->homogeneity_maps[VERTICAL][tile_index(R, C)], c.expected_vertical);
}

INSTANTIATE_TEST_SUITE_P(Cases, HomogeneityTest, ::testing::ValuesIn(homogeneity_cases),
                         [](const auto& info) { return std::string{info.param.name}; });

class HomogeneityRangeTest : public ::testing::TestWithParam<tile_origin> {};

// Uniform values give 4 everywhere the step visits; everything else is cleared, whatever a
// previous tile left.
TEST_P(HomogeneityRangeTest, UniformValuesGiveFourInsideTheRangeAndZeroOutside) {
    const tile_origin origin = GetParam();
    auto work = std::make_unique<work_buffer>();
    for (auto& plane : work->lab_candidates) plane.fill({3000, -200, 150});
    for (auto& map : work->homogeneity_maps) map.fill(9);
    build_homogeneity_maps(origin, *work);
    for (std::uint32_t d = 0; d < DIRECTION_COUNT; ++d) {
        for (std::uint32_t r = 0; r < TILE_SIZE; ++r) {
            for (std::uint32_t c = 0; c < TILE_SIZE; ++c) {
                const bool visited = r >= 2 && r < TILE_SIZE - 2 && c >= 2 && c < TILE_SIZE - 2 &&
                                     origin.top + r < frame_height - 4 &&
                                     origin.left + c < frame_width - 4;
                ASSERT_EQ(work->homogeneity_maps[d][tile_index(r, c)], visited ? 4 : 0)
                    << d << " " << r << " " << c;
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Origins, HomogeneityRangeTest,
                         ::testing::Values(first_tile, tile_origin{252, 502}));

struct selection_case {
    const char* name;
    std::uint32_t horizontal_sum;
    std::uint32_t vertical_sum;
    rgb_value expected;
};

const rgb_value horizontal_candidate = {1, 65535, 100};
const rgb_value vertical_candidate = {2, 65535, 301};

// The mean drops the remainder and does not wrap at 16 bits.
const selection_case selection_cases[] = {
    {"vertical_more_homogeneous", 20, 21, vertical_candidate},
    {"horizontal_more_homogeneous", 21, 20, horizontal_candidate},
    {"tie_takes_the_mean", 20, 20, {1, 65535, 200}},
    {"uniform_tie", 36, 36, {1, 65535, 200}},
};

// Spreads `sum` over the 3 x 3 window of (R, C), four at most per counter.
void set_window_sum(work_buffer& work, std::uint32_t d, std::uint32_t sum) {
    for (std::uint32_t i = 0; i < 9; ++i) {
        const std::uint32_t share = std::min(sum, 4U);
        work.homogeneity_maps[d][tile_index(R - 1 + i / 3, C - 1 + i % 3)] =
            static_cast<std::uint8_t>(share);
        sum -= share;
    }
}

class SelectionTest : public ::testing::TestWithParam<selection_case> {};

TEST_P(SelectionTest, MoreHomogeneousWindowWinsAndTiesTakeTheMean) {
    const selection_case& c = GetParam();
    auto work = std::make_unique<work_buffer>();
    set_window_sum(*work, HORIZONTAL, c.horizontal_sum);
    set_window_sum(*work, VERTICAL, c.vertical_sum);
    work->rgb_candidates[HORIZONTAL][tile_index(R, C)] = horizontal_candidate;
    work->rgb_candidates[VERTICAL][tile_index(R, C)] = vertical_candidate;
    image_plane plane;
    cell& out = plane.at(first_tile.top + R, first_tile.left + C);
    out[3] = 0x1234;
    select_and_write_back(*work, first_tile, plane);
    EXPECT_EQ(out, (cell{c.expected[0], c.expected[1], c.expected[2], 0x1234}));
}

INSTANTIATE_TEST_SUITE_P(Cases, SelectionTest, ::testing::ValuesIn(selection_cases),
                         [](const auto& info) { return std::string{info.param.name}; });

}  // namespace
}  // namespace zel
