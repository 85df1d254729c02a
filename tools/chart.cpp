#include "chart.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <random>

#include "core/flat_field.hpp"

namespace zel::chart {

namespace {

using colour = std::array<double, 3>;

constexpr colour black = {0, 0, 0};
constexpr colour white = {1, 1, 1};
constexpr colour mid_grey = {0.5, 0.5, 0.5};

// Saturated primaries and secondaries, in the usual order of falling luminance.
constexpr std::array<colour, 8> bars = {
    {{1, 1, 1}, {1, 1, 0}, {0, 1, 1}, {0, 1, 0}, {1, 0, 1}, {1, 0, 0}, {0, 0, 1}, {0, 0, 0}}};

// Skin, sky and foliage tones and two greys: the muted colours real scenes are made of.
constexpr std::array<colour, 8> patches = {{{115 / 255.0, 82 / 255.0, 68 / 255.0},
                                            {194 / 255.0, 150 / 255.0, 130 / 255.0},
                                            {98 / 255.0, 122 / 255.0, 157 / 255.0},
                                            {87 / 255.0, 108 / 255.0, 67 / 255.0},
                                            {214 / 255.0, 126 / 255.0, 44 / 255.0},
                                            {80 / 255.0, 91 / 255.0, 166 / 255.0},
                                            {122 / 255.0, 122 / 255.0, 122 / 255.0},
                                            {52 / 255.0, 52 / 255.0, 52 / 255.0}}};

// Region bounds in pixels; every one lies on a pixel boundary, so no pixel straddles two regions.
constexpr double bars_bottom = 64;
constexpr double middle_bottom = 384;
constexpr double ramp_bottom = 432;
constexpr double half_width = 320;
constexpr double quarter_width = 160;

// 4 x 4 samples per pixel smooth the geometric edges without blurring what the sensor could see.
constexpr int supersampling = 4;

colour colour_bars(double x) {
    return bars[static_cast<std::size_t>(x / 80)];
}
colour colour_patches(double x) {
    return patches[static_cast<std::size_t>(x / 80)];
}
colour grey_ramp(double x) {
    const double v = x / frame_width;
    return {v, v, v};
}

// cos(k r^2) has local frequency k r / pi; 0.4 cycles per pixel at the rim passes the red and blue
// sampling limit (0.25) well before the green one (0.5), which is what shows a demosaic's moire.
colour zone_plate(double x, double y) {
    constexpr double rim = 156;
    constexpr double k = 0.4 * std::numbers::pi / rim;
    const double dx = x - 160;
    const double dy = y - 224;
    const double r2 = dx * dx + dy * dy;
    if (r2 > rim * rim) return mid_grey;
    const double v = 0.5 + 0.5 * std::cos(k * r2);
    return {v, v, v};
}

// 24 sectors put edges every 15 degrees, among them 0, 30, 45 and 90; the grey hub hides the
// centre, where the wedges are finer than any sensor resolves.
colour siemens_star(double x, double y) {
    constexpr double sectors = 24;
    const double dx = x - 400;
    const double dy = y - 144;
    const double r = std::hypot(dx, dy);
    if (r > 72 || r < 8) return mid_grey;
    const double turn = std::atan2(dy, dx) / (2 * std::numbers::pi) + 0.5;
    return static_cast<long>(std::floor(turn * sectors)) % 2 == 0 ? black : white;
}

// A square of side 2 * half turned by `degrees`; its four edges are the slanted edges.
bool in_turned_square(double x, double y, double cx, double cy, double half, double degrees) {
    const double a = degrees * std::numbers::pi / 180;
    const double dx = x - cx;
    const double dy = y - cy;
    const double u = dx * std::cos(a) + dy * std::sin(a);
    const double v = -dx * std::sin(a) + dy * std::cos(a);
    return std::abs(u) <= half && std::abs(v) <= half;
}

// Slanted edges: 5 degrees in grey for edge-spread measurement, then colour on its complement at
// 30 and 45 degrees, where interpolating across the edge shows as false colour.
colour turned_squares(double x, double y) {
    if (y < 224) {
        return in_turned_square(x, y, 560, 144, 50, 5) ? colour{0.1, 0.1, 0.1}
                                                       : colour{0.9, 0.9, 0.9};
    }
    if (x < 480)
        return in_turned_square(x, y, 400, 304, 50, 30) ? colour{1, 0, 0} : colour{0, 1, 1};
    return in_turned_square(x, y, 560, 304, 50, 45) ? colour{0, 0, 1} : colour{1, 1, 0};
}

// The chart as a continuous scene, in 0..1 per channel, at frame position (x, y) in pixels.
colour scene(double x, double y) {
    if (y < bars_bottom) return colour_bars(x);
    if (y >= ramp_bottom) return colour_patches(x);
    if (y >= middle_bottom) return grey_ramp(x);
    if (x < half_width) return zone_plate(x, y);
    if (x < half_width + quarter_width && y < 224) return siemens_star(x, y);
    return turned_squares(x, y);
}

std::uint8_t to_level(double v) {
    return static_cast<std::uint8_t>(std::clamp(std::lround(v), 0L, 255L));
}

std::array<std::uint8_t, 3> render_pixel(std::uint32_t row, std::uint32_t col) {
    colour sum = {0, 0, 0};
    for (int i = 0; i < supersampling; ++i) {
        for (int j = 0; j < supersampling; ++j) {
            const colour c =
                scene(col + (j + 0.5) / supersampling, row + (i + 0.5) / supersampling);
            for (std::size_t k = 0; k < 3; ++k) sum[k] += c[k];
        }
    }
    constexpr double scale = 255.0 / (supersampling * supersampling);
    return {to_level(sum[0] * scale), to_level(sum[1] * scale), to_level(sum[2] * scale)};
}

// Box-Muller by hand: std::normal_distribution differs between standard libraries, and the
// calibration tests must see the same noise everywhere.
double standard_normal(std::mt19937& random) {
    const double u1 = (random() + 0.5) / 4294967296.0;
    const double u2 = (random() + 0.5) / 4294967296.0;
    return std::sqrt(-2 * std::log(u1)) * std::cos(2 * std::numbers::pi * u2);
}

}  // namespace

rgb_image render_test_chart() {
    rgb_image image;
    for (std::uint32_t row = 0; row < frame_height; ++row) {
        for (std::uint32_t col = 0; col < frame_width; ++col)
            image.at(row, col) = render_pixel(row, col);
    }
    return image;
}

std::vector<std::uint8_t> mosaic(const rgb_image& image) {
    std::vector<std::uint8_t> frame(raw_frame_bytes);
    for (std::uint32_t row = 0; row < frame_height; ++row) {
        for (std::uint32_t col = 0; col < frame_width; ++col) {
            frame[std::size_t{row} * frame_width + col] = image.at(row, col)[colour_at(row, col)];
        }
    }
    return frame;
}

double vignetting_gain(std::uint32_t row, std::uint32_t col, double strength) {
    constexpr double centre_x = frame_width / 2.0;
    constexpr double centre_y = frame_height / 2.0;
    constexpr double corner_r2 = centre_x * centre_x + centre_y * centre_y;
    const double dx = col + 0.5 - centre_x;
    const double dy = row + 0.5 - centre_y;
    return 1 - strength * (dx * dx + dy * dy) / corner_r2;
}

rgb_image apply_vignetting(const rgb_image& image, double strength) {
    rgb_image out;
    for (std::uint32_t row = 0; row < frame_height; ++row) {
        for (std::uint32_t col = 0; col < frame_width; ++col) {
            const double w = vignetting_gain(row, col, strength);
            for (std::size_t k = 0; k < 3; ++k)
                out.at(row, col)[k] = to_level(image.at(row, col)[k] * w);
        }
    }
    return out;
}

std::vector<std::uint8_t> flat_field_for(double strength) {
    std::vector<std::uint8_t> bytes;
    bytes.reserve(flat_field_bytes);
    for (std::uint32_t row = 0; row < frame_height; ++row) {
        for (std::uint32_t col = 0; col < frame_width; ++col) {
            const long g = std::lround(double{UNITY_GAIN} * vignetting_gain(row, col, strength));
            const auto gain = static_cast<std::uint16_t>(std::clamp(g, 1L, 65535L));
            for (std::uint32_t k = 0; k < colour_count; ++k) {
                bytes.push_back(static_cast<std::uint8_t>(gain & 0xFFU));
                bytes.push_back(static_cast<std::uint8_t>(gain >> 8U));
            }
        }
    }
    return bytes;
}

rgb_image render_flat_target(const flat_target& target) {
    std::mt19937 random(target.seed);
    rgb_image image;
    for (std::uint32_t row = 0; row < frame_height; ++row) {
        for (std::uint32_t col = 0; col < frame_width; ++col) {
            const double lit = target.level * vignetting_gain(row, col, target.vignetting);
            for (std::size_t k = 0; k < 3; ++k) {
                const double noise = target.noise_sigma * standard_normal(random);
                image.at(row, col)[k] = to_level(lit * target.sensitivity[k] + noise);
            }
        }
    }
    return image;
}

}  // namespace zel::chart
