#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "demosaic/border.hpp"
#include "demosaic/demosaic.hpp"
#include "mosaic_support.hpp"

namespace zel {
namespace {

struct sample_at {
    std::uint32_t row;
    std::uint32_t col;
    std::uint16_t value;
};

struct border_case {
    const char* name;
    std::uint32_t row;
    std::uint32_t col;
    std::uint32_t channel;
    std::vector<sample_at> sources;
    std::uint16_t expected;
};

// The listed sites are the only ones of that colour in the cell's window; every other site
// holds 0, so a window that takes one site too many or too few changes the mean.
const border_case border_cases[] = {
    {"corner_red_green", 0, 0, green, {{0, 1, 30}, {1, 0, 51}}, 40},
    {"corner_red_blue", 0, 0, blue, {{1, 1, 77}}, 77},
    {"top_green_red", 0, 1, red, {{0, 0, 10}, {0, 2, 21}}, 15},
    {"top_green_blue", 0, 1, blue, {{1, 1, 99}}, 99},
    {"left_green_red", 1, 0, red, {{0, 0, 200}, {2, 0, 101}}, 150},
    {"left_green_blue", 1, 0, blue, {{1, 1, 5}}, 5},
    {"blue_diagonal_reds", 1, 1, red, {{0, 0, 1}, {0, 2, 2}, {2, 0, 3}, {2, 2, 6}}, 3},
    {"blue_orthogonal_greens", 1, 1, green, {{0, 1, 8}, {1, 0, 9}, {1, 2, 10}, {2, 1, 20}}, 11},
    {"last_cell_red", 479, 639, red, {{478, 638, 123}}, 123},
    {"last_cell_green", 479, 639, green, {{478, 639, 60}, {479, 638, 71}}, 65},
    {"greens_3_and_4_truncate", 0, 0, green, {{0, 1, 3}, {1, 0, 4}}, 3},
    {"reds_1021_truncate", 1, 1, red, {{0, 0, 255}, {0, 2, 255}, {2, 0, 255}, {2, 2, 256}}, 255},
};

class BorderCellTest : public ::testing::TestWithParam<border_case> {};

TEST(WindowMean, EqualsTheQuotientForEveryCountAndSum) {
    for (std::uint32_t count = 1; count <= MAX_WINDOW_COUNT; ++count) {
        for (std::uint32_t sum = 0; sum <= count * 0xFFFFU; ++sum) {
            ASSERT_EQ(window_mean(sum, count), sum / count) << sum << " / " << count;
        }
    }
}

TEST_P(BorderCellTest, MissingChannelIsTruncatedWindowMean) {
    const border_case& c = GetParam();
    image_plane plane;
    for (const sample_at& s : c.sources) plane.at(s.row, s.col)[colour_at(s.row, s.col)] = s.value;
    const std::uint32_t own = colour_at(c.row, c.col);
    plane.at(c.row, c.col)[own] = 42;
    fill_border(plane, BORDER_WIDTH);
    EXPECT_EQ(plane.at(c.row, c.col)[c.channel], c.expected);
    EXPECT_EQ(plane.at(c.row, c.col)[own], 42);
}

INSTANTIATE_TEST_SUITE_P(Cells, BorderCellTest, ::testing::ValuesIn(border_cases),
                         [](const auto& info) { return std::string{info.param.name}; });

bool in_band(std::uint32_t row, std::uint32_t col, std::uint32_t border) {
    return row < border || row >= frame_height - border || col < border ||
           col >= frame_width - border;
}

class BorderWidthTest : public ::testing::TestWithParam<std::uint32_t> {};

// Against a window mean in signed coordinates: band cells get both missing channels, every
// other cell and every slot 3 stay as they were.
TEST_P(BorderWidthTest, RandomFrameMatchesWindowMeansInBandOnly) {
    const std::uint32_t border = GetParam();
    const image_plane before = [] {
        image_plane plane = test::random_mosaic(7);
        test::mark_slot_3(plane);
        return plane;
    }();
    image_plane plane = before;
    fill_border(plane, border);
    for (std::uint32_t row = 0; row < frame_height; ++row) {
        for (std::uint32_t col = 0; col < frame_width; ++col) {
            cell expected = before.at(row, col);
            if (in_band(row, col, border)) {
                for (std::uint32_t k = 0; k < colour_count; ++k) {
                    if (k == colour_at(row, col)) continue;
                    const test::window_total w = test::same_colour_window(before, row, col, k);
                    expected[k] = static_cast<std::uint16_t>(w.sum / w.count);
                }
            }
            ASSERT_EQ(plane.at(row, col), expected) << "row " << row << " col " << col;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Widths, BorderWidthTest, ::testing::Values(1U, BORDER_WIDTH, 240U));

// The converter's border cells take the counts of a window inside the frame as fixed; every cell
// of the frame, edges and corners included, against the counting window, on samples over the
// whole 16-bit range (sums of four at their largest).
TEST(BorderCellColours, MatchTheCountingWindowAtEveryCell) {
    std::mt19937 generator(21);
    std::vector<std::uint16_t> samples(frame_pixels);
    for (std::uint16_t& s : samples) {
        const std::uint32_t pick = generator() % 4;
        s = static_cast<std::uint16_t>(pick == 0 ? 65535 : generator());
    }
    const auto sample = [&samples](std::uint32_t y, std::uint32_t x) {
        return samples[std::size_t{y} * frame_width + x];
    };
    for (std::uint32_t row = 0; row < frame_height; ++row) {
        for (std::uint32_t col = 0; col < frame_width; ++col) {
            rgb_value held{};
            held[colour_at(row, col)] = sample(row, col);
            ASSERT_EQ(border_cell_colours(sample, row, col), border_colours(sample, row, col, held))
                << "row " << row << " col " << col;
        }
    }
}

}  // namespace
}  // namespace zel
