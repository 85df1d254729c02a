#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "chart.hpp"
#include "demosaic/demosaic.hpp"
#include "demosaic/reference.hpp"
#include "mosaic_support.hpp"

namespace zel {
namespace {

using rgb8 = std::array<std::uint8_t, 3>;
// Moderate colours that differ in lightness as well as hue, as most edges in a scene do.
constexpr std::array<rgb8, 8> palette = {{{204, 128, 102},
                                          {77, 102, 77},
                                          {128, 140, 179},
                                          {230, 217, 153},
                                          {26, 26, 31},
                                          {230, 230, 230},
                                          {115, 153, 153},
                                          {153, 102, 140}}};

// Coloured blocks of 53 x 41 pixels: long vertical and horizontal edges.
chart::rgb_image blocks() {
    chart::rgb_image out;
    for (std::uint32_t row = 0; row < frame_height; ++row) {
        for (std::uint32_t col = 0; col < frame_width; ++col) {
            out.at(row, col) = palette[(col / 53 + 3 * (row / 41)) % 8];
        }
    }
    return out;
}

// Colour PSNR inside an 8-pixel margin, channels taken as the unity-gain output would.
double cpsnr(const chart::rgb_image& truth, const image_plane& plane) {
    constexpr std::uint32_t margin = 8;
    double squared = 0;
    std::size_t samples = 0;
    for (std::uint32_t row = margin; row < frame_height - margin; ++row) {
        for (std::uint32_t col = margin; col < frame_width - margin; ++col) {
            for (std::uint32_t k = 0; k < colour_count; ++k) {
                const double out = std::min<std::uint16_t>(plane.at(row, col)[k], 255);
                const double error = out - truth.at(row, col)[k];
                squared += error * error;
                ++samples;
            }
        }
    }
    return 10 * std::log10(255.0 * 255.0 / (squared / static_cast<double>(samples)));
}

// Every missing channel the rounded mean of its colour in the 3 x 3 window.
image_plane bilinear(const image_plane& mosaic) {
    image_plane out = mosaic;
    for (std::uint32_t row = 0; row < frame_height; ++row) {
        for (std::uint32_t col = 0; col < frame_width; ++col) {
            for (std::uint32_t k = 0; k < colour_count; ++k) {
                if (k == colour_at(row, col)) continue;
                const test::window_total w = test::same_colour_window(mosaic, row, col, k);
                out.at(row, col)[k] =
                    static_cast<std::uint16_t>((2 * w.sum + w.count) / (2 * w.count));
            }
        }
    }
    return out;
}

struct quality_chart {
    const char* name;
    chart::rgb_image (*draw)();
};

// Measured (g++ 12, Release): CPSNR in dB of AHD / bilinear / AHD with a zero camera matrix
//   project_chart  27.48 / 19.09 / 24.55
//   blocks         36.16 / 29.93 / 34.73
// The margins are about half the smaller gain. Edges between saturated hues whose channels
// move in opposite directions (the chart's colour bars, its red-on-cyan square) are the
// method's weak case: the colour-difference corrections overshoot there, and the same blocks
// in saturated primaries measured 25.8 / 26.3 / 26.3. The zone plate and the star carry the gain.
constexpr double MARGIN_OVER_BILINEAR_DB = 3.0;
constexpr double MARGIN_OVER_ZERO_MATRIX_DB = 0.7;

const quality_chart charts[] = {
    {"project_chart", chart::render_test_chart},
    {"blocks", blocks},
};

class QualityTest : public ::testing::TestWithParam<quality_chart> {};

TEST_P(QualityTest, BeatsBilinearAndTheZeroMatrix) {
    const chart::rgb_image truth = GetParam().draw();
    const image_plane mosaic = test::plane_of(chart::mosaic(truth));
    image_plane ahd = mosaic;
    demosaic_ahd(ahd);
    image_plane unadapted = mosaic;
    demosaic_ahd(unadapted, make_colour_tables(colour_matrix{}));
    const double ahd_db = cpsnr(truth, ahd);
    const double bilinear_db = cpsnr(truth, bilinear(mosaic));
    const double zero_db = cpsnr(truth, unadapted);
    EXPECT_GT(ahd_db, bilinear_db + MARGIN_OVER_BILINEAR_DB) << "bilinear " << bilinear_db;
    EXPECT_GT(ahd_db, zero_db + MARGIN_OVER_ZERO_MATRIX_DB) << "zero matrix " << zero_db;
}

INSTANTIATE_TEST_SUITE_P(Charts, QualityTest, ::testing::ValuesIn(charts),
                         [](const auto& info) { return std::string{info.param.name}; });

// How often the write-back of the first tile takes each branch.
std::array<int, 3> selections(const chart::rgb_image& truth, const colour_tables& tables) {
    const image_plane mosaic = test::plane_of(chart::mosaic(truth));
    auto work = make_work_buffer();
    const tile_origin origin{FIRST_TILE_ORIGIN, FIRST_TILE_ORIGIN};
    build_green_candidates(mosaic, origin, *work);
    build_red_blue_candidates(mosaic, tables, origin, *work);
    build_homogeneity_maps(origin, *work);
    std::array<int, 3> taken{};
    for (std::uint32_t r = 3; r < TILE_SIZE - 3; ++r) {
        for (std::uint32_t c = 3; c < TILE_SIZE - 3; ++c) {
            ++taken[static_cast<std::size_t>(select_at(*work, r, c))];
        }
    }
    return taken;
}

TEST(Selection, BlocksTakeBothDirectionsUnlessTheMatrixIsZero) {
    const chart::rgb_image truth = blocks();
    const std::array<int, 3> adaptive = selections(truth, make_colour_tables());
    EXPECT_GT(adaptive[static_cast<std::size_t>(selection::horizontal)], 0);
    EXPECT_GT(adaptive[static_cast<std::size_t>(selection::vertical)], 0);
    const std::array<int, 3> zero = selections(truth, make_colour_tables(colour_matrix{}));
    EXPECT_EQ(zero[static_cast<std::size_t>(selection::mean)], 250 * 250);
}

}  // namespace
}  // namespace zel
