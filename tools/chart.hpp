// Synthetic scenes with known ground truth, mosaicked as the sensor would see them. Used for the
// bundled sample frame, the demosaic quality measurements and the calibration round trips.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "driver/frame.hpp"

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

// Keeps, at every site, only the channel of its filter colour: a raw frame of frame_bytes.
std::vector<std::uint8_t> mosaic(const rgb_image& image);

}  // namespace zel::chart
