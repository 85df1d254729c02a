/*
 * Checks the colour layout of a raw frame and the step that spreads its bytes into four-slot
 * cells. The first two cases pin colour_at to known sites and to its repetition. The last two run
 * place_mosaic on a hand-set frame and on a random one, whose expected slots come from colour_at,
 * so they rely on the layout cases.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "core/frame.hpp"
#include "support.hpp"

namespace zel {
namespace {

TEST(ColourAt, FollowsTheRggbLayout) {
    struct site {
        std::uint32_t row, col, channel;
    };
    const site sites[] = {{0, 0, red},   {0, 1, green}, {1, 0, green}, {1, 1, blue},
                          {2, 3, green}, {7, 5, blue},  {6, 6, red},   {479, 639, blue}};
    for (const site& s : sites) {
        EXPECT_EQ(colour_at(s.row, s.col), s.channel) << "row " << s.row << " col " << s.col;
    }
}

TEST(ColourAt, RepeatsEveryEightRows) {
    for (std::uint32_t row = 0; row < 8; ++row) {
        for (std::uint32_t col = 0; col < 4; ++col) {
            EXPECT_EQ(colour_at(row + 8, col), colour_at(row, col));
            // Both offsets are even, so the 2 x 2 pattern keeps its phase; row 7, col 3 lands on
            // (479, 639), the last site.
            EXPECT_EQ(colour_at(row + 8 * 59, col + 636), colour_at(row, col));
        }
    }
}

TEST(PlaceMosaic, PutsEachByteUnscaledIntoItsOwnSlotOnly) {
    std::vector<std::uint8_t> frame(raw_frame_bytes, 0);
    frame[0] = 255;                            // (0, 0) red
    frame[frame_width + 1] = 200;              // (1, 1) blue
    frame[2 * frame_width + 3] = 17;           // (2, 3) green
    // 307200 - 640 = 306560, the first byte of row 479.
    frame[raw_frame_bytes - frame_width] = 9;  // (479, 0) green
    image_plane plane;
    place_mosaic(raw_frame{frame.data(), raw_frame_bytes}, plane);
    EXPECT_EQ(plane.at(0, 0), (cell{255, 0, 0, 0}));
    EXPECT_EQ(plane.at(1, 1), (cell{0, 0, 200, 0}));
    EXPECT_EQ(plane.at(2, 3), (cell{0, 17, 0, 0}));
    EXPECT_EQ(plane.at(479, 0), (cell{0, 9, 0, 0}));
}

TEST(PlaceMosaic, EveryCellHoldsItsSampleAndZeroElsewhere) {
    const std::vector<std::uint8_t> frame = test::random_frame(7);
    image_plane plane;
    place_mosaic(raw_frame{frame.data(), raw_frame_bytes}, plane);
    std::uint16_t largest = 0;
    for (std::uint32_t row = 0; row < frame_height; ++row) {
        for (std::uint32_t col = 0; col < frame_width; ++col) {
            // Zeroed for each site, so a sample leaking into another slot, the fourth included,
            // fails the comparison.
            cell expected{};
            expected[colour_at(row, col)] = frame[row * frame_width + col];
            ASSERT_EQ(plane.at(row, col), expected) << "row " << row << " col " << col;
            largest = std::max(largest, *std::max_element(expected.begin(), expected.end()));
        }
    }
    EXPECT_EQ(largest, *std::max_element(frame.begin(), frame.end()));
}

}  // namespace
}  // namespace zel
