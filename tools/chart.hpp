// Synthetic scenes with known ground truth, mosaicked as the sensor would see them. Used for the
// bundled sample frame, the demosaic quality measurements and the calibration round trips.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "core/frame.hpp"

namespace zel::chart {

// frame_height x frame_width pixels of 8-bit red, green, blue, row-major.
struct rgb_image {
    std::vector<std::array<std::uint8_t, 3>> pixels =
        std::vector<std::array<std::uint8_t, 3>>(frame_pixels);
    std::array<std::uint8_t, 3>& at(std::uint32_t row, std::uint32_t col) {
        return pixels[row * frame_width + col];
    }
    const std::array<std::uint8_t, 3>& at(std::uint32_t row, std::uint32_t col) const {
        return pixels[row * frame_width + col];
    }
};

// Colour bars, a zone plate, edges at several angles and a grey ramp.
rgb_image render_test_chart();

// Keeps, at every site, only the channel of its filter colour: a raw frame of raw_frame_bytes.
std::vector<std::uint8_t> mosaic(const rgb_image& image);

// The corners of the bundled sample get 60% of the centre's light, a plain lens wide open.
inline constexpr double sample_vignetting = 0.4;

// Relative illumination at the centre of pixel (row, col): 1 at the frame centre, falling with the
// square of the radius to 1 - strength in the corners, so one number describes the lens.
double vignetting_gain(std::uint32_t row, std::uint32_t col, double strength = sample_vignetting);

// The image as the sensor sees it through that lens, rounded back to 8 bits.
rgb_image apply_vignetting(const rgb_image& image, double strength = sample_vignetting);

// The gain file (converter layout, flat_field_bytes) whose correction v * 32768 / g undoes
// apply_vignetting: g = round(32768 * vignetting_gain), limited to 1..65535, the same in every
// channel.
std::vector<std::uint8_t> flat_field_for(double strength = sample_vignetting);

// A uniformly lit calibration target; the defaults give a noise-free, neutral, vignetted flat.
struct flat_target {
    double level = 200;                             // 8-bit level at the centre, sensitivity 1
    std::array<double, 3> sensitivity = {1, 1, 1};  // red, green, blue response of the sensor
    double vignetting = sample_vignetting;          // strength as for vignetting_gain
    double noise_sigma = 0;                         // Gaussian, in 8-bit levels, per sample
    std::uint32_t seed = 1;                         // same seed, same noise: repeatable tests
};

// level * sensitivity * vignetting_gain + noise, rounded and limited to 0..255; mosaic() it for a
// raw flat frame.
rgb_image render_flat_target(const flat_target& target);

}  // namespace zel::chart
