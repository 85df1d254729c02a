// Gains for zel_flat.raw from frames of a uniformly lit target, in the converter's own domain:
// the frames pass through the same placement and demosaic as a picture does. Nothing here prints
// or touches files.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "calibration/frame_rows_reader.hpp"
#include "core/flat_field.hpp"
#include "core/frame.hpp"

namespace zel {

// The demosaic's border band and the lens's worst corner stay out of the levels.
inline constexpr std::uint32_t REFERENCE_MARGIN = 16;

// A raw site at this value was clipped by the sensor and says nothing about the light.
inline constexpr std::uint8_t CLIPPED_SAMPLE = 255;

// Below these a flat corrects badly: clipping flattens the lens's shape, darkness is all noise.
inline constexpr double CLIPPED_WARNING_PERCENT = 1;
inline constexpr double DARK_WARNING_LEVEL = 32;

using channel_levels = std::array<double, colour_count>;

struct flat_options {
    // One reference for all channels (combined green), so the flat light comes out neutral.
    bool balance = false;
    std::uint32_t margin = REFERENCE_MARGIN;
    // Threads for the demosaic and the combination, the caller's included; 0: one per online
    // core. The command line passes the CPUs the process may use.
    std::uint32_t threads = 0;
    // A master dark (raw_frame_bytes) taken from every frame, max(0, raw - dark) per site,
    // before anything else; empty: none.
    std::span<const std::uint8_t> dark = {};
    // What the combination's bands of all frames may take at once, in bytes; however many
    // frames there are, at least MIN_ROWS_IN_FLIGHT rows of each are in flight.
    std::size_t band_bytes = std::size_t{64} << 20U;
};

// The fewest rows of every frame that the combination's threads hold at once: bands of two rows
// on eight threads.
inline constexpr std::uint32_t MIN_ROWS_IN_FLIGHT = 16;

struct flat_summary {
    std::size_t frames = 0;
    channel_levels levels{};      // mean of each combined channel inside the margin
    channel_levels references{};  // what each channel was normalised to
    std::uint16_t gain_min = UNITY_GAIN;
    std::uint16_t gain_max = UNITY_GAIN;
    std::size_t unity_pixels = 0;     // pixels with a channel forced to UNITY_GAIN
    std::size_t clipped_samples = 0;  // raw sites at CLIPPED_SAMPLE, over all frames
    std::size_t samples = 0;          // raw sites, over all frames
};

// What makes a flat suspect: too many clipped samples, or a channel too dark (the darkest one).
struct flat_warnings {
    bool too_bright = false;
    std::optional<std::uint32_t> too_dark_channel;
};

double clipped_percent(const flat_summary& summary);
flat_warnings warnings_of(const flat_summary& summary);

struct flat_calibration {
    flat_field gains;
    flat_summary summary;
};

// Mean of each channel over the cells at least `margin` from every edge.
channel_levels channel_means(const image_plane& plane, std::uint32_t margin);

// Median per pixel and channel of the demosaiced frames, each first scaled to the first frame's
// levels, normalised to the references and turned into gains. Counts no clipped samples: the
// planes no longer tell. No frames give unity gains.
flat_calibration combine_flat_planes(std::span<const image_plane> planes,
                                     const flat_options& options);

// The same from raw frames, placed and demosaiced as the converter does it.
flat_calibration calibrate_flat_field(std::span<const raw_frame> frames,
                                      const flat_options& options);

// The same from `frames` frames read through `read` a band of rows at a time, so that only a
// band of each is held whatever their count; nullopt once `read` failed. Each frame is read
// whole once for its levels, then its rows again for each band, from several threads (one at a
// time).
std::optional<flat_calibration> calibrate_flat_field(std::size_t frames,
                                                     const frame_rows_reader& read,
                                                     const flat_options& options);

}  // namespace zel
