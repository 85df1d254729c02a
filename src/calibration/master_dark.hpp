// A master dark from dark frames (frames taken with no light, at the pictures' exposure): the
// median of each site over the frames, in the raw frame's own format. Read band by band through
// the caller, so that the memory stays bounded whatever the frame count. Nothing here prints or
// touches files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "calibration/frame_rows_reader.hpp"
#include "core/frame.hpp"

namespace zel {

// A site this many levels above the master dark's mean is hot: a dark current of its own that
// the mean offset does not describe (read noise is a level or two).
inline constexpr std::uint32_t HOT_SITE_LEVELS = 8;

struct dark_options {
    // The rows of all frames held at once: as many rows a band as fit, one at the least.
    std::size_t band_bytes = std::size_t{32} << 20U;
    // Threads for the medians, the caller's included.
    std::uint32_t threads = 1;
};

struct dark_summary {
    std::size_t frames = 0;
    double mean = 0;            // of the master dark's sites, in levels
    std::uint8_t max = 0;       // its highest site
    std::size_t hot_sites = 0;  // sites above mean + HOT_SITE_LEVELS
};

struct master_dark {
    std::vector<std::uint8_t> sites;  // raw_frame_bytes
    dark_summary summary;
};

// The middle value, or for an even count the mean of the two middle ones rounded half up.
// Reorders `values`, which must not be empty.
std::uint8_t median_level(std::span<std::uint8_t> values);

// Rows of a band: as many as `band_bytes` holds for every frame, within 1 .. frame_height.
std::uint32_t dark_band_rows(std::size_t frames, std::size_t band_bytes);

// The master dark of `frames` frames (at least one), or nullopt once `read` failed.
std::optional<master_dark> make_master_dark(std::size_t frames, const frame_rows_reader& read,
                                            const dark_options& options);

// Mean, maximum and hot sites of a master dark.
dark_summary summarise_dark(std::span<const std::uint8_t, raw_frame_bytes> sites,
                            std::size_t frames);

}  // namespace zel
