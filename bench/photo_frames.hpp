// Natural frames for the benchmarks: photographs from a Debian package, fitted to the sensor's
// size and mosaicked into its layout at run time, so that the encoder and the demosaic see what
// a camera gives them rather than a synthetic chart.
#pragma once

#include <png.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "chart.hpp"
#include "core/frame.hpp"

namespace zel::bench {

// The sample photographs of scikit-image's data package (python3-skimage), by file name.
inline const std::string photo_dir = "/usr/lib/python3/dist-packages/skimage/data/";
inline const std::vector<std::string> photo_names = {"astronaut", "coffee", "chelsea",
                                                     "motorcycle_left"};

// Which part of a photograph a frame sees: scaled to cover 640 x 480 and then `zoom` times more,
// the window placed at `across` and `down` of the room left (0.5: centred), maybe mirrored.
struct photo_view {
    double zoom = 1;
    double across = 0.5;
    double down = 0.5;
    bool mirrored = false;
};

// View v of a series, for a batch of many different frames from a few photographs: zoomed in a
// little more each step, the window moved across, every other one mirrored.
inline photo_view view_in_series(int v) {
    return {1.0 + 0.08 * (v % 6), ((v * 37) % 11) / 10.0, ((v * 53) % 7) / 6.0, v % 2 == 1};
}

// The photograph as `view` sees it, resampled bilinearly to 640 x 480; nullopt when it cannot be
// read.
inline std::optional<chart::rgb_image> fitted_photo(const std::string& path,
                                                    const photo_view& view = {}) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (png_image_begin_read_from_file(&image, path.c_str()) == 0) return std::nullopt;
    image.format = PNG_FORMAT_RGB;
    std::vector<png_byte> rgb(PNG_IMAGE_SIZE(image));
    if (png_image_finish_read(&image, nullptr, rgb.data(), 0, nullptr) == 0) return std::nullopt;
    const double w = image.width, h = image.height;
    const double scale = std::max(frame_width / w, frame_height / h) * view.zoom;
    const double left = (w - frame_width / scale) * view.across;
    const double top = (h - frame_height / scale) * view.down;
    chart::rgb_image out;
    for (std::uint32_t row = 0; row < frame_height; ++row) {
        const double y = std::clamp(top + (row + 0.5) / scale - 0.5, 0.0, h - 1);
        const auto y0 = static_cast<std::uint32_t>(y);
        const std::uint32_t y1 = std::min(y0 + 1, image.height - 1);
        for (std::uint32_t col = 0; col < frame_width; ++col) {
            const std::uint32_t c = view.mirrored ? frame_width - 1 - col : col;
            const double x = std::clamp(left + (c + 0.5) / scale - 0.5, 0.0, w - 1);
            const auto x0 = static_cast<std::uint32_t>(x);
            const std::uint32_t x1 = std::min(x0 + 1, image.width - 1);
            const double fy = y - y0, fx = x - x0;
            for (std::uint32_t k = 0; k < 3; ++k) {
                const auto at = [&](std::uint32_t yy, std::uint32_t xx) {
                    return static_cast<double>(rgb[(std::size_t{yy} * image.width + xx) * 3 + k]);
                };
                const double v = (at(y0, x0) * (1 - fx) + at(y0, x1) * fx) * (1 - fy) +
                                 (at(y1, x0) * (1 - fx) + at(y1, x1) * fx) * fy;
                out.at(row, col)[k] = static_cast<std::uint8_t>(std::lround(v));
            }
        }
    }
    return out;
}

// The raw frame the sensor would take of the photograph through the sample lens (whose gains
// are the sample gain file).
inline std::optional<std::vector<std::uint8_t>> photo_frame(const std::string& name,
                                                            const photo_view& view = {}) {
    const std::optional<chart::rgb_image> photo = fitted_photo(photo_dir + name + ".png", view);
    if (!photo) return std::nullopt;
    return chart::mosaic(chart::apply_vignetting(*photo));
}

}  // namespace zel::bench
