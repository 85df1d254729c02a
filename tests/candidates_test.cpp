/*
 * Checks the two steps that fill a tile's work buffer with one full-colour candidate per
 * direction: greens at red and blue sites first, then the missing red and blue values. Raw samples
 * go into an image_plane, the builders write candidates indexed from the tile origin, and the
 * tests read them back. The second step reads the greens of the first, so tests of it alone plant
 * those greens by hand, while the range test runs both steps in order. Hand-computed cases pin
 * rounding and limits; whole-tile sweeps pin which cells are written and that measurements
 * survive.
 */
#include <gtest/gtest.h>

#include <memory>

#include "demosaic/reference.hpp"
#include "mosaic_support.hpp"

namespace zel {
namespace {

constexpr tile_origin first_tile{2, 2};
constexpr tile_origin last_tile{252, 502};

class CandidateTest : public ::testing::Test {
  protected:
    image_plane plane;
    std::unique_ptr<work_buffer> work = std::make_unique<work_buffer>();
    const colour_tables tables = make_colour_tables();

    // Candidate of direction d at frame site (row, col) of the first tile.
    rgb_value& candidate(std::uint32_t d, std::uint32_t row, std::uint32_t col) {
        // Frame positions become tile positions by subtracting the origin, so (10, 10) is tile
        // cell (8, 8). The subtraction is unsigned, so row and col must be at least 2, and the
        // builders must have been given first_tile as well.
        return work->rgb_candidates[d][tile_index(row - first_tile.top, col - first_tile.left)];
    }
    void set(std::uint32_t row, std::uint32_t col, std::uint16_t value) {
        // The filter decides which channel is written: the same call sets green at (10, 9) but red
        // at (10, 8).
        plane.at(row, col)[colour_at(row, col)] = value;
    }
};

struct green_case {
    const char* name;
    std::uint32_t row;
    std::uint32_t col;
    std::uint32_t direction;
    std::uint16_t near_before;  // left or above
    std::uint16_t near_after;   // right or below
    std::uint16_t centre;
    std::uint16_t far;  // both sites two away in the direction
    std::uint16_t expected;
};

// Red site (10, 10), blue site (11, 11).
const green_case green_cases[] = {
    {"estimate_650_limited_to_upper", 10, 10, HORIZONTAL, 100, 200, 1000, 0, 200},
    {"estimate_minus_350_limited_to_lower", 10, 10, HORIZONTAL, 100, 200, 0, 1000, 100},
    {"swapped_greens_upper", 10, 10, HORIZONTAL, 200, 100, 1000, 0, 200},
    {"swapped_greens_lower", 10, 10, HORIZONTAL, 200, 100, 0, 1000, 100},
    {"vertical_upper", 10, 10, VERTICAL, 100, 200, 1000, 0, 200},
    {"vertical_lower", 10, 10, VERTICAL, 200, 100, 0, 1000, 100},
    {"inside_range_at_blue_site", 11, 11, HORIZONTAL, 100, 200, 60, 40, 160},
    {"inside_range_vertical_blue", 11, 11, VERTICAL, 100, 200, 60, 40, 160},
};

class GreenLimitTest : public CandidateTest, public ::testing::WithParamInterface<green_case> {};

// The expected values fit half the sum of the centre and its near greens, less a quarter of the
// two far samples, held between the near greens. With 100, 200, centre 1000 and far 0 that is 650,
// cut to 200. Centre 0 and far 1000 give 150 - 500 = -350, raised to 100. Centre 60 and far 40
// give 180 - 20 = 160, which is kept.
TEST_P(GreenLimitTest, EstimateKeptBetweenNeighbouringGreens) {
    const green_case& c = GetParam();
    const bool across = c.direction == HORIZONTAL;
    const int dr = across ? 0 : 1;
    const int dc = across ? 1 : 0;
    // Steps can be negative, so the position is summed as int and then converted back. For a
    // horizontal case at (10, 10), step -2 lands on (10, 8).
    auto site = [&](int steps, std::uint16_t value) {
        set(static_cast<std::uint32_t>(static_cast<int>(c.row) + steps * dr),
            static_cast<std::uint32_t>(static_cast<int>(c.col) + steps * dc), value);
    };
    site(-1, c.near_before);
    site(1, c.near_after);
    site(0, c.centre);
    site(-2, c.far);
    site(2, c.far);
    build_green_candidates(plane, first_tile, *work);
    EXPECT_EQ(candidate(c.direction, c.row, c.col)[green], c.expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, GreenLimitTest, ::testing::ValuesIn(green_cases),
                         [](const auto& info) { return std::string{info.param.name}; });

class GreenCoverageTest : public ::testing::TestWithParam<tile_origin> {};

// Greens are written at the tile's non-green sites within two of the frame edge, and nowhere
// else: a row that starts on a green site starts one column further.
TEST_P(GreenCoverageTest, WritesGreenOfBothDirectionsAtNonGreenSitesOnly) {
    const tile_origin origin = GetParam();
    const image_plane plane = test::random_mosaic(3);
    auto work = std::make_unique<work_buffer>();
    // Written and unwritten cells are told apart by value alone, so the check relies on the seeded
    // mosaic giving no green of 65535 at a visited site.
    constexpr std::uint16_t untouched = 0xFFFF;
    for (auto& direction : work->rgb_candidates) direction.fill({untouched, untouched, untouched});
    build_green_candidates(plane, origin, *work);
    for (std::uint32_t d = 0; d < DIRECTION_COUNT; ++d) {
        for (std::uint32_t r = 0; r < TILE_SIZE; ++r) {
            for (std::uint32_t c = 0; c < TILE_SIZE; ++c) {
                const std::uint32_t i = origin.top + r;
                const std::uint32_t j = origin.left + c;
                // The estimate reads samples two sites away, so the last two rows and columns of
                // the frame get none. The near edges need no test here because each origin is at
                // least 2.
                const bool visited =
                    i < frame_height - 2 && j < frame_width - 2 && colour_at(i, j) != green;
                const rgb_value& value = work->rgb_candidates[d][tile_index(r, c)];
                ASSERT_EQ(value[green] != untouched, visited) << d << " " << i << " " << j;
                ASSERT_EQ(value[red], untouched);
                ASSERT_EQ(value[blue], untouched);
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Origins, GreenCoverageTest,
                         ::testing::Values(first_tile, last_tile, tile_origin{3, 3}));

struct green_site_case {
    const char* name;
    std::uint32_t row;
    std::uint32_t col;
    std::uint16_t measured;
    std::uint16_t across[2];  // the other colour left and right
    std::uint16_t along[2];   // the other colour above and below
    // Candidate greens planted at the left and right neighbours, and below at the upper and lower
    // ones, the same for both directions.
    std::uint16_t across_green;
    std::uint16_t along_green;
    std::uint16_t expected_across;
    std::uint16_t expected_along;
};

// (10, 11) has red left and right, blue above and below; (11, 10) the reverse.
const green_site_case green_site_cases[] = {
    {"negative_half_floors", 10, 11, 10, {0, 1}, {5, 8}, 2, 2, 8, 14},
    {"blue_row_negative_half", 11, 10, 10, {0, 1}, {5, 8}, 2, 2, 8, 14},
    {"limited_above", 10, 11, 65535, {300, 300}, {0, 0}, 0, 10, 65535, 65525},
    {"limited_below", 11, 10, 3, {0, 0}, {30, 30}, 10, 0, 0, 33},
};

class GreenSiteTest : public CandidateTest,
                      public ::testing::WithParamInterface<green_site_case> {};

// Each missing colour is the measured green plus half the summed differences between neighbour
// samples and their candidate greens, rounded down. Across, 0 and 1 with greens of 2 give -2 - 1 =
// -3, halved to -2, so 10 becomes 8; truncation towards zero would give 9. Along, 5 and 8 give 3 +
// 6 = 9, halved to 4, so 14.
TEST_P(GreenSiteTest, HalvedCorrectionsAddedToMeasuredGreen) {
    const green_site_case& c = GetParam();
    const std::uint32_t i = c.row;
    const std::uint32_t j = c.col;
    set(i, j, c.measured);
    set(i, j - 1, c.across[0]);
    set(i, j + 1, c.across[1]);
    set(i - 1, j, c.along[0]);
    set(i + 1, j, c.along[1]);
    for (std::uint32_t d = 0; d < DIRECTION_COUNT; ++d) {
        candidate(d, i, j - 1)[green] = candidate(d, i, j + 1)[green] = c.across_green;
        candidate(d, i - 1, j)[green] = candidate(d, i + 1, j)[green] = c.along_green;
    }
    build_red_blue_candidates(plane, tables, first_tile, *work);
    const std::uint32_t across = colour_at(i, j - 1);
    const std::uint32_t along = colour_at(i - 1, j);
    for (std::uint32_t d = 0; d < DIRECTION_COUNT; ++d) {
        const rgb_value& value = candidate(d, i, j);
        EXPECT_EQ(value[across], c.expected_across) << "direction " << d;
        EXPECT_EQ(value[along], c.expected_along) << "direction " << d;
        EXPECT_EQ(value[green], c.measured) << "direction " << d;
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, GreenSiteTest, ::testing::ValuesIn(green_site_cases),
                         [](const auto& info) { return std::string{info.param.name}; });

struct diagonal_case {
    const char* name;
    // Must not go below -10: the whole sum is put on one diagonal sample, which is 10 plus this
    // value and is stored unsigned.
    std::int32_t difference_sum;  // four diagonal samples minus their candidate greens
    std::uint16_t base;           // the site's own candidate green
    std::uint16_t expected;
};

// The 1 is added inside the quartering: floor((sum + 1) / 4).
const diagonal_case diagonal_cases[] = {
    {"sum_2", 2, 100, 100},
    {"sum_3", 3, 100, 101},
    {"sum_minus_1", -1, 100, 100},
    {"sum_minus_2", -2, 100, 99},
    {"sum_minus_5", -5, 100, 99},
    {"sum_minus_6", -6, 100, 98},
    {"limited_above", 4, 65535, 65535},
    {"limited_below", -8, 1, 0},
};

class DiagonalTest : public CandidateTest,
                     public ::testing::WithParamInterface<std::tuple<diagonal_case, bool>> {};

// Each direction reads its own candidate greens: the other direction's are set far off.
TEST_P(DiagonalTest, QuarteredCorrectionAddedToCandidateGreen) {
    const auto& [c, at_blue_site] = GetParam();
    const std::uint32_t i = at_blue_site ? 11 : 10;
    const std::uint32_t j = i;
    constexpr std::uint16_t diagonal_green = 10;
    const std::uint16_t diagonal[4] = {
        static_cast<std::uint16_t>(diagonal_green + c.difference_sum), diagonal_green,
        diagonal_green, diagonal_green};
    set(i - 1, j - 1, diagonal[0]);
    set(i - 1, j + 1, diagonal[1]);
    set(i + 1, j - 1, diagonal[2]);
    set(i + 1, j + 1, diagonal[3]);
    const std::uint32_t other = at_blue_site ? red : blue;
    for (std::uint32_t d = 0; d < DIRECTION_COUNT; ++d) {
        for (std::uint32_t e = 0; e < DIRECTION_COUNT; ++e) {
            // Reading the other direction's greens would lower the difference sum by 4000 and the
            // result by 1000 before limiting, far from any rounding error.
            const std::uint16_t g = e == d ? diagonal_green : diagonal_green + 1000;
            for (const std::uint32_t row : {i - 1, i + 1}) {
                for (const std::uint32_t col : {j - 1, j + 1}) candidate(e, row, col)[green] = g;
            }
            candidate(e, i, j)[green] = c.base;
        }
        // Runs once per direction under test, because the planted greens swap roles on each pass.
        build_red_blue_candidates(plane, tables, first_tile, *work);
        EXPECT_EQ(candidate(d, i, j)[other], c.expected) << "direction " << d;
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, DiagonalTest,
                         ::testing::Combine(::testing::ValuesIn(diagonal_cases), ::testing::Bool()),
                         [](const auto& info) {
                             // Every case runs at both sites, so the site goes into the name to
                             // keep test names unique.
                             return std::string{std::get<0>(info.param).name} +
                                    (std::get<1>(info.param) ? "_blue_site" : "_red_site");
                         });

class CandidateRangeTest : public ::testing::TestWithParam<tile_origin> {};

// Over the whole range of the red/blue step: a uniform colour comes back in both candidates
// with its CIELab value, and a random frame keeps every site's measurement in its own channel.
TEST_P(CandidateRangeTest, UniformColourAndOwnChannelInBothCandidates) {
    const tile_origin origin = GetParam();
    const colour_tables tables = make_colour_tables();
    const rgb_value colour = {200, 90, 30};
    const lab_triple colour_lab = lab_from_rgb(tables, colour);
    const image_plane uniform = test::uniform_mosaic(colour);
    const image_plane random = test::random_mosaic(11);
    auto flat = std::make_unique<work_buffer>();
    auto noisy = std::make_unique<work_buffer>();
    build_green_candidates(uniform, origin, *flat);
    build_red_blue_candidates(uniform, tables, origin, *flat);
    build_green_candidates(random, origin, *noisy);
    build_red_blue_candidates(random, tables, origin, *noisy);
    // Red and blue need greens one site away on all sides. Greens end at row 477 and column 637,
    // so this range ends at row 476 and column 636, and it starts at tile cell 1 for the same
    // reason.
    const std::uint32_t r_end = tile_range_end(origin.top, TILE_SIZE - 1, frame_height - 3);
    const std::uint32_t c_end = tile_range_end(origin.left, TILE_SIZE - 1, frame_width - 3);
    for (std::uint32_t d = 0; d < DIRECTION_COUNT; ++d) {
        for (std::uint32_t r = 1; r < r_end; ++r) {
            for (std::uint32_t c = 1; c < c_end; ++c) {
                const std::size_t t = tile_index(r, c);
                const std::uint32_t i = origin.top + r;
                const std::uint32_t j = origin.left + c;
                const std::uint32_t own = colour_at(i, j);
                ASSERT_EQ(flat->rgb_candidates[d][t], colour) << d << " " << i << " " << j;
                ASSERT_EQ(flat->lab_candidates[d][t], colour_lab);
                ASSERT_EQ(noisy->rgb_candidates[d][t][own], random.at(i, j)[own]);
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Origins, CandidateRangeTest, ::testing::Values(first_tile, last_tile));

}  // namespace
}  // namespace zel
