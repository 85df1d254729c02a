#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "chart.hpp"
#include "core/flat_field.hpp"
#include "output/quantise.hpp"

namespace zel::chart {
namespace {

std::vector<std::uint8_t> read_sample(const std::string& name) {
    std::ifstream in(std::string(ZEL_SOURCE_DIR) + "/samples/" + name, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(Chart, MosaicKeepsTheFilterChannelOfEachSite) {
    // Each channel a different function of row and column, so a red/blue or row/column swap
    // reads a different value.
    rgb_image image;
    for (std::uint32_t row = 0; row < frame_height; ++row) {
        for (std::uint32_t col = 0; col < frame_width; ++col) {
            image.at(row, col) = {static_cast<std::uint8_t>(row + 1),
                                  static_cast<std::uint8_t>(col + 2),
                                  static_cast<std::uint8_t>(row + col + 3)};
        }
    }
    const std::vector<std::uint8_t> frame = mosaic(image);
    ASSERT_EQ(frame.size(), raw_frame_bytes);
    struct site {
        std::uint32_t row, col;
        std::uint8_t value;
    };
    const site sites[] = {
        {0, 0, 1},       // red: row + 1
        {0, 1, 3},       // green on a red row: col + 2
        {1, 0, 2},       // green on a blue row
        {1, 1, 5},       // blue: row + col + 3
        {300, 100, 45},  // red, 301 mod 256
        {7, 9, 19},      // blue
        {479, 639, 97},  // blue in the last cell, 1121 mod 256
    };
    for (const site& s : sites) {
        EXPECT_EQ(frame[s.row * frame_width + s.col], s.value) << s.row << ", " << s.col;
    }
}

TEST(Chart, CommittedSamplesMatchTheTool) {
    // zelchart chart samples/chart.raw --vignette; zelchart flat samples/zel_flat.raw
    EXPECT_TRUE(read_sample("chart.raw") == mosaic(apply_vignetting(render_test_chart())));
    EXPECT_TRUE(read_sample("zel_flat.raw") == flat_field_for());
}

TEST(Chart, FlatFieldUndoesTheVignetting) {
    const std::vector<std::uint8_t> bytes = flat_field_for();
    const flat_field gains = decode_flat_field(
        std::span<const std::uint8_t, flat_field_bytes>(bytes.data(), bytes.size()));
    for (const std::uint8_t level : {40, 128, 200, 255}) {
        rgb_image uniform;
        for (auto& pixel : uniform.pixels) pixel = {level, level, level};
        const std::vector<std::uint8_t> frame = mosaic(apply_vignetting(uniform));
        // The fall-off must be there to be undone: the corner gets about 60% of the light.
        EXPECT_LT(frame[0], 0.65 * level);
        for (std::uint32_t row = 0; row < frame_height; ++row) {
            for (std::uint32_t col = 0; col < frame_width; ++col) {
                const std::size_t site = std::size_t{row} * frame_width + col;
                const std::uint8_t corrected =
                    quantise_channel(frame[site], gains[site * colour_count + colour_at(row, col)]);
                ASSERT_LE(std::abs(corrected - level), 1)
                    << int{level} << " at " << row << ", " << col;
            }
        }
    }
}

TEST(Chart, FlatTargetHasItsSensitivityAndNoise) {
    const flat_target target = {.level = 160, .sensitivity = {0.5, 1.0, 0.75}, .noise_sigma = 3};
    const rgb_image clean = render_flat_target({.level = 160, .sensitivity = {0.5, 1.0, 0.75}});
    EXPECT_EQ(clean.at(240, 320), (std::array<std::uint8_t, 3>{80, 160, 120}));
    EXPECT_EQ(clean.at(0, 0)[1], std::lround(160 * vignetting_gain(0, 0)));

    const rgb_image noisy = render_flat_target(target);
    EXPECT_EQ(noisy.pixels, render_flat_target(target).pixels);
    // Spread of green about the clean target in the central 64 x 64 block, where the fall-off is
    // below a level.
    double sum2 = 0;
    for (std::uint32_t row = 208; row < 272; ++row) {
        for (std::uint32_t col = 288; col < 352; ++col) {
            const double d = noisy.at(row, col)[1] - clean.at(row, col)[1];
            sum2 += d * d;
        }
    }
    EXPECT_NEAR(std::sqrt(sum2 / (64 * 64)), 3.0, 0.3);
}

}  // namespace
}  // namespace zel::chart
