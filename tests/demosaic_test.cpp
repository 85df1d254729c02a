#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "demosaic/demosaic.hpp"
#include "demosaic/reference.hpp"
#include "mosaic_support.hpp"

namespace zel {
namespace {

bool in_interior(std::uint32_t row, std::uint32_t col) {
    return row >= BORDER_WIDTH && row < frame_height - BORDER_WIDTH && col >= BORDER_WIDTH &&
           col < frame_width - BORDER_WIDTH;
}

// First differing cell, for a readable failure.
::testing::AssertionResult same_plane(const image_plane& expected, const image_plane& actual) {
    const auto [e, a] =
        std::mismatch(expected.cells.begin(), expected.cells.end(), actual.cells.begin());
    if (e == expected.cells.end()) return ::testing::AssertionSuccess();
    const auto index = static_cast<std::uint32_t>(e - expected.cells.begin());
    return ::testing::AssertionFailure()
           << "cell (" << index / frame_width << ", " << index % frame_width << ") differs";
}

class UniformColourTest : public ::testing::TestWithParam<rgb_value> {};

// Includes colours whose red and blue differ, so a swap of the two shows.
TEST_P(UniformColourTest, UniformMosaicGivesUniformPicture) {
    const rgb_value colour = GetParam();
    image_plane plane = test::uniform_mosaic(colour);
    demosaic_ahd(plane);
    for (const cell& c : plane.cells) {
        ASSERT_EQ((rgb_value{c[0], c[1], c[2]}), colour);
    }
}

INSTANTIATE_TEST_SUITE_P(Colours, UniformColourTest,
                         ::testing::Values(rgb_value{0, 0, 0}, rgb_value{1, 1, 1},
                                           rgb_value{255, 255, 255}, rgb_value{200, 100, 30},
                                           rgb_value{30, 100, 200}));

class RandomFrameTest : public ::testing::TestWithParam<std::uint32_t> {};

// Own channel at its measurement everywhere, the band exactly as fill_border wrote it and slot
// 3 as it was.
TEST_P(RandomFrameTest, KeepsMeasurementsBorderAndSlot3) {
    image_plane mosaic = test::random_mosaic(GetParam());
    test::mark_slot_3(mosaic);
    image_plane bordered = mosaic;
    fill_border(bordered, BORDER_WIDTH);
    image_plane plane = mosaic;
    demosaic_ahd(plane);
    for (std::uint32_t row = 0; row < frame_height; ++row) {
        for (std::uint32_t col = 0; col < frame_width; ++col) {
            const cell& out = plane.at(row, col);
            const std::uint32_t own = colour_at(row, col);
            ASSERT_EQ(out[own], mosaic.at(row, col)[own]) << row << " " << col;
            ASSERT_EQ(out[3], mosaic.at(row, col)[3]);
            if (!in_interior(row, col)) {
                ASSERT_EQ(out, bordered.at(row, col)) << row << " " << col;
            }
        }
    }
}

// What bounds the quantiser's exhaustive test: from 8-bit samples, no channel reaches 1024
// (at most 510, a green plus two colour differences of up to 255). Random frames, and frames of
// only 0 and 255, where the differences are largest.
TEST_P(RandomFrameTest, EightBitSamplesGiveChannelsBelow1024) {
    std::vector<std::uint8_t> extremes = test::random_frame(GetParam());
    for (std::uint8_t& sample : extremes) sample = sample < 128 ? 0 : 255;
    for (const image_plane& mosaic : {test::random_mosaic(GetParam()), test::plane_of(extremes)}) {
        image_plane plane = mosaic;
        demosaic_ahd(plane);
        std::uint16_t largest = 0;
        for (const cell& c : plane.cells) largest = std::max({largest, c[0], c[1], c[2]});
        EXPECT_LE(largest, 510);
    }
}

INSTANTIATE_TEST_SUITE_P(Seeds, RandomFrameTest, ::testing::Values(1U, 2U, 3U));

TEST(TileLoop, SixTilesInRowOrder) {
    const std::array<tile_origin, TILE_COUNT> expected = {
        {{2, 2}, {2, 252}, {2, 502}, {252, 2}, {252, 252}, {252, 502}}};
    EXPECT_EQ(tile_origins(), expected);
}

// Each tile alone, on a plane whose missing channels hold a value no 8-bit mosaic can produce:
// every interior cell is written by exactly one tile, no other cell by any, and the tiles'
// blocks put together are the whole stage's interior.
TEST(TileLoop, WriteBackCoversTheInteriorExactlyOnce) {
    constexpr std::uint16_t unwritten = 0xFFFF;
    image_plane mosaic = test::random_mosaic(5);
    for (std::uint32_t row = 0; row < frame_height; ++row) {
        for (std::uint32_t col = 0; col < frame_width; ++col) {
            cell& c = mosaic.at(row, col);
            for (std::uint32_t k = 0; k < colour_count; ++k) {
                if (k != colour_at(row, col)) c[k] = unwritten;
            }
        }
    }
    image_plane whole = mosaic;
    demosaic_ahd(whole);
    const colour_tables tables = make_colour_tables();
    auto work = make_work_buffer();
    std::vector<int> writes(frame_pixels, 0);
    for (const tile_origin origin : tile_origins()) {
        image_plane plane = mosaic;
        process_tile(plane, tables, origin, *work);
        for (std::size_t i = 0; i < frame_pixels; ++i) {
            if (plane.cells[i] == mosaic.cells[i]) continue;
            ++writes[i];
            ASSERT_EQ(plane.cells[i], whole.cells[i]) << "cell " << i;
        }
    }
    for (std::uint32_t row = 0; row < frame_height; ++row) {
        for (std::uint32_t col = 0; col < frame_width; ++col) {
            ASSERT_EQ(writes[row * frame_width + col], in_interior(row, col) ? 1 : 0)
                << row << " " << col;
        }
    }
}

TEST(TileLoop, TileOrderDoesNotChangeThePicture) {
    const image_plane mosaic = test::random_mosaic(9);
    image_plane in_order = mosaic;
    demosaic_ahd(in_order);
    const colour_tables tables = make_colour_tables();
    auto work = make_work_buffer();
    std::array<tile_origin, TILE_COUNT> origins = tile_origins();
    std::mt19937 generator(4);
    for (int trial = 0; trial < 3; ++trial) {
        if (trial == 0) {
            std::reverse(origins.begin(), origins.end());
        } else {
            std::shuffle(origins.begin(), origins.end(), generator);
        }
        image_plane plane = mosaic;
        fill_border(plane, BORDER_WIDTH);
        run_tiles(plane, tables, origins, *work);
        EXPECT_TRUE(same_plane(in_order, plane)) << "trial " << trial;
    }
}

}  // namespace
}  // namespace zel
