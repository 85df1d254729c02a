// The fast demosaic (row pipeline, tiles on a pool of threads, built-in table) against the plain
// reference, bit for bit, on the charts and on random frames.
#include <gtest/gtest.h>

#include <bit>
#include <random>
#include <string>

#include "chart.hpp"
#include "demosaic/demosaic.hpp"
#include "demosaic/tile_rows.hpp"
#include "mosaic_support.hpp"

namespace zel {
namespace {

// The first (row, column, channel) at which the planes differ.
::testing::AssertionResult same_plane(const image_plane& expected, const image_plane& actual) {
    for (std::uint32_t row = 0; row < frame_height; ++row) {
        for (std::uint32_t col = 0; col < frame_width; ++col) {
            for (std::uint32_t k = 0; k < 4; ++k) {
                const std::uint16_t e = expected.at(row, col)[k];
                const std::uint16_t a = actual.at(row, col)[k];
                if (e == a) continue;
                return ::testing::AssertionFailure()
                       << "first difference at row " << row << ", column " << col << ", channel "
                       << k << ": reference " << e << ", fast " << a;
            }
        }
    }
    return ::testing::AssertionSuccess();
}

// Own-channel samples over the whole 16-bit range, so that the limits, the negative halves and
// the table clamp are all reached.
image_plane random_wide_mosaic(std::uint32_t seed) {
    std::mt19937 generator(seed);
    image_plane plane;
    for (std::uint32_t row = 0; row < frame_height; ++row) {
        for (std::uint32_t col = 0; col < frame_width; ++col) {
            plane.at(row, col)[colour_at(row, col)] = static_cast<std::uint16_t>(generator());
        }
    }
    return plane;
}

struct mosaic_case {
    const char* name;
    image_plane (*make)();
};

const mosaic_case mosaics[] = {
    {"chart", [] { return test::plane_of(chart::mosaic(chart::render_test_chart())); }},
    {"vignetted_chart",
     [] {
         return test::plane_of(chart::mosaic(chart::apply_vignetting(chart::render_test_chart())));
     }},
    {"random_frame_1", [] { return test::random_mosaic(1); }},
    {"random_frame_2", [] { return test::random_mosaic(2); }},
    {"random_wide_3", [] { return random_wide_mosaic(3); }},
    {"random_wide_4", [] { return random_wide_mosaic(4); }},
};

class FastDemosaicTest : public ::testing::TestWithParam<mosaic_case> {};

TEST_P(FastDemosaicTest, MatchesTheReferenceOnEveryThreadCount) {
    image_plane mosaic = GetParam().make();
    test::mark_slot_3(mosaic);
    image_plane expected = mosaic;
    demosaic_ahd_reference(expected, make_colour_tables());
    // 1: the pipeline alone; 2 and 3: tiles shared unevenly; 0: one per core.
    for (const std::uint32_t threads : {1U, 2U, 3U, 0U}) {
        image_plane plane = mosaic;
        demosaic_ahd(plane, demosaic_options{threads});
        EXPECT_TRUE(same_plane(expected, plane)) << threads << " threads";
    }
}

INSTANTIATE_TEST_SUITE_P(Mosaics, FastDemosaicTest, ::testing::ValuesIn(mosaics),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(FastDemosaic, MatchesTheReferenceWithTheCallersTables) {
    // The zero matrix makes every pixel's CIELab (0, 0, 0): the mean everywhere.
    const image_plane mosaic = random_wide_mosaic(5);
    for (const colour_matrix& camera : {colour_matrix{}, camera_matrix}) {
        const colour_tables tables = make_colour_tables(camera);
        image_plane expected = mosaic;
        demosaic_ahd_reference(expected, tables);
        image_plane plane = mosaic;
        demosaic_ahd(plane, tables);
        EXPECT_TRUE(same_plane(expected, plane));
    }
}

TEST(BuiltinCubeRootTable, EqualsTheRunTimeFormulaAtEveryEntry) {
    const std::vector<float> run_time = build_cube_root_table();
    const float* built_in = builtin_cube_root_table();
    for (std::uint32_t i = 0; i < CUBE_ROOT_ENTRIES; ++i) {
        ASSERT_EQ(std::bit_cast<std::uint32_t>(built_in[i]),
                  std::bit_cast<std::uint32_t>(run_time[i]))
            << "entry " << i << ": built in " << built_in[i] << ", run time " << run_time[i];
    }
}

}  // namespace
}  // namespace zel
