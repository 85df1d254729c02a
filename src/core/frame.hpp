// Sensor geometry, colour-filter layout, the raw frame and the mosaic plane that every stage
// shares.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace zel {

inline constexpr std::uint32_t frame_width = 640;
inline constexpr std::uint32_t frame_height = 480;
inline constexpr std::uint32_t colour_count = 3;

inline constexpr std::size_t frame_pixels = std::size_t{frame_width} * frame_height;
// One unsigned byte per site, no header.
inline constexpr std::size_t raw_frame_bytes = frame_pixels;

// Sixteen 2-bit channel fields, one per (row mod 8, column mod 2). Every byte is 0x94, so the
// layout repeats every two rows: red green / green blue (RGGB).
inline constexpr std::uint32_t cfa_pattern = 0x94949494;

enum channel : std::uint32_t { red = 0, green = 1, blue = 2 };

// Channel index (0 red, 1 green, 2 blue) of the filter over site (row, col).
constexpr std::uint32_t colour_at(std::uint32_t row, std::uint32_t col) {
    const std::uint32_t shift = (((row & 7U) << 1U) | (col & 1U)) << 1U;
    return (cfa_pattern >> shift) & 3U;
}

// Four 16-bit channel slots; slot 3 exists for alignment and is never written.
using cell = std::array<std::uint16_t, 4>;

// frame_height x frame_width cells, row-major, taken zeroed.
struct image_plane {
    std::vector<cell> cells = std::vector<cell>(frame_pixels);

    cell& at(std::uint32_t row, std::uint32_t col) { return cells[row * frame_width + col]; }
    const cell& at(std::uint32_t row, std::uint32_t col) const {
        return cells[row * frame_width + col];
    }
};

using raw_frame = std::span<const std::uint8_t, raw_frame_bytes>;

// The frame in the first raw_frame_bytes of a file's bytes; nullopt when it holds fewer.
inline std::optional<raw_frame> frame_of(std::span<const std::uint8_t> bytes) {
    if (bytes.size() < raw_frame_bytes) return std::nullopt;
    return bytes.first<raw_frame_bytes>();
}

// Puts every raw byte, unscaled, into its own colour's slot of the (zeroed) plane.
void place_mosaic(raw_frame frame, image_plane& plane);

// max(0, raw - dark) at every site of `samples` that `dark` covers, into `out` (as long as
// `samples`, or `samples` itself): a master dark of the pictures' exposure holds the sensor's own
// offset and its hot sites, which no flat field can take away. Vectorised: one saturating
// subtraction a byte.
void subtract_dark(std::span<const std::uint8_t> samples, std::span<const std::uint8_t> dark,
                   std::span<std::uint8_t> out);

// A whole frame, out of place, so that the frame buffer a caller read stays as it was.
inline void subtract_dark(raw_frame frame, raw_frame dark,
                          std::span<std::uint8_t, raw_frame_bytes> out) {
    subtract_dark(std::span<const std::uint8_t>(frame), dark, std::span<std::uint8_t>(out));
}

// Rows of frames in place, from the dark's rows at the same sites.
inline void subtract_dark(std::span<std::uint8_t> samples, std::span<const std::uint8_t> dark) {
    subtract_dark(samples, dark, samples);
}

}  // namespace zel
