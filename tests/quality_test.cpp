#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <numbers>
#include <string>

#include "demosaic/demosaic.hpp"
#include "demosaic/tiles.hpp"
#include "mosaic_support.hpp"

namespace zel {
namespace {

using rgb8 = std::array<std::uint8_t, 3>;
using picture = std::vector<rgb8>;
using scene = std::function<std::array<double, 3>(double y, double x)>;

// Ground truth: the scene (channels 0..1) averaged over 4 x 4 points per pixel, so angled edges
// are anti-aliased as a lens would leave them.
picture render(const scene& colour_at_point) {
    picture out(frame_pixels);
    for (std::uint32_t row = 0; row < frame_height; ++row) {
        for (std::uint32_t col = 0; col < frame_width; ++col) {
            std::array<double, 3> sum{};
            for (int s = 0; s < 16; ++s) {
                const auto c = colour_at_point(row + (s / 4 + 0.5) / 4, col + (s % 4 + 0.5) / 4);
                for (int k = 0; k < 3; ++k) sum[k] += c[k];
            }
            for (int k = 0; k < 3; ++k) {
                out[row * frame_width + col][k] =
                    static_cast<std::uint8_t>(std::lround(std::clamp(sum[k] / 16, 0.0, 1.0) * 255));
            }
        }
    }
    return out;
}

// Moderate colours that differ in lightness as well as hue, as most edges in a scene do.
constexpr std::array<std::array<double, 3>, 8> palette = {{{0.8, 0.5, 0.4},
                                                           {0.3, 0.4, 0.3},
                                                           {0.5, 0.55, 0.7},
                                                           {0.9, 0.85, 0.6},
                                                           {0.1, 0.1, 0.12},
                                                           {0.9, 0.9, 0.9},
                                                           {0.45, 0.6, 0.6},
                                                           {0.6, 0.4, 0.55}}};

// Coloured blocks: long vertical and horizontal edges.
std::array<double, 3> blocks(double y, double x) {
    return palette[(static_cast<int>(x / 53) + 3 * static_cast<int>(y / 41)) % 8];
}

// Grey rings whose frequency rises to a quarter cycle per pixel at the corners.
std::array<double, 3> zone_plate(double y, double x) {
    const double dy = y - frame_height / 2.0;
    const double dx = x - frame_width / 2.0;
    const double v = 0.5 + 0.45 * std::cos(std::numbers::pi * 0.25 / 400 * (dx * dx + dy * dy));
    return {v, v, v};
}

// Twenty-four light and dark wedges meeting at the centre: edges every 15 degrees.
std::array<double, 3> wedges(double y, double x) {
    const double angle = std::atan2(y - frame_height / 2.0, x - frame_width / 2.0);
    const int sector = static_cast<int>(std::floor(angle / (std::numbers::pi / 12)));
    const double v = sector % 2 == 0 ? 0.9 : 0.1;
    return {v, v, v};
}

image_plane mosaic_of(const picture& truth) {
    return test::mosaic_of([&](std::uint32_t row, std::uint32_t col) {
        return truth[row * frame_width + col][colour_at(row, col)];
    });
}

// Colour PSNR inside an 8-pixel margin, channels taken as the unity-gain output would.
double cpsnr(const picture& truth, const image_plane& plane) {
    constexpr std::uint32_t margin = 8;
    double squared = 0;
    std::size_t samples = 0;
    for (std::uint32_t row = margin; row < frame_height - margin; ++row) {
        for (std::uint32_t col = margin; col < frame_width - margin; ++col) {
            for (std::uint32_t k = 0; k < colour_count; ++k) {
                const double out = std::min<std::uint16_t>(plane.at(row, col)[k], 255);
                const double error = out - truth[row * frame_width + col][k];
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

struct chart {
    const char* name;
    scene draw;
};

// Measured (g++ 12, Release): CPSNR in dB of AHD / bilinear / AHD with a zero camera matrix
//   blocks      36.16 / 29.93 / 34.74
//   zone_plate  35.73 / 23.07 / 31.27
//   wedges      46.95 / 28.05 / 39.12
// The margins below are about half of the smallest measured gains. Edges between saturated
// hues of equal lightness are the method's weak case: there the colour-difference corrections
// overshoot and bilinear wins (25.8 / 26.3 / 26.3 dB on these blocks in saturated primaries).
constexpr double MARGIN_OVER_BILINEAR_DB = 3.0;
constexpr double MARGIN_OVER_ZERO_MATRIX_DB = 0.7;

const chart charts[] = {{"blocks", blocks}, {"zone_plate", zone_plate}, {"wedges", wedges}};

class QualityTest : public ::testing::TestWithParam<chart> {};

TEST_P(QualityTest, BeatsBilinearAndTheZeroMatrix) {
    const picture truth = render(GetParam().draw);
    const image_plane mosaic = mosaic_of(truth);
    image_plane ahd = mosaic;
    demosaic_ahd(ahd);
    image_plane unadapted = mosaic;
    demosaic_ahd(unadapted, make_colour_tables(colour_matrix{}));
    const double ahd_db = cpsnr(truth, ahd);
    const double bilinear_db = cpsnr(truth, bilinear(mosaic));
    const double zero_db = cpsnr(truth, unadapted);
    RecordProperty("cpsnr_ahd", std::to_string(ahd_db));
    EXPECT_GT(ahd_db, bilinear_db + MARGIN_OVER_BILINEAR_DB) << "bilinear " << bilinear_db;
    EXPECT_GT(ahd_db, zero_db + MARGIN_OVER_ZERO_MATRIX_DB) << "zero matrix " << zero_db;
}

INSTANTIATE_TEST_SUITE_P(Charts, QualityTest, ::testing::ValuesIn(charts),
                         [](const auto& info) { return std::string{info.param.name}; });

// How often the write-back of the first tile takes each branch.
std::array<int, 3> selections(const picture& truth, const colour_tables& tables) {
    const image_plane mosaic = mosaic_of(truth);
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
    const picture truth = render(blocks);
    const std::array<int, 3> adaptive = selections(truth, make_colour_tables());
    EXPECT_GT(adaptive[static_cast<std::size_t>(selection::horizontal)], 0);
    EXPECT_GT(adaptive[static_cast<std::size_t>(selection::vertical)], 0);
    const std::array<int, 3> zero = selections(truth, make_colour_tables(colour_matrix{}));
    EXPECT_EQ(zero[static_cast<std::size_t>(selection::mean)], 250 * 250);
}

}  // namespace
}  // namespace zel
