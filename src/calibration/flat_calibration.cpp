#include "calibration/flat_calibration.hpp"

#include <algorithm>
#include <cmath>

#include "demosaic/demosaic.hpp"

namespace zel {

namespace {

using level_scales = std::vector<channel_levels>;

// Mean per channel of value(pixel index, channel) over the pixels at least `margin` from every
// edge; 0 when the margin leaves none.
template <typename value_of>
channel_levels means_inside(std::uint32_t margin, value_of value) {
    channel_levels sums{};
    std::size_t count = 0;
    for (std::uint32_t row = margin; row + margin < frame_height; ++row) {
        for (std::uint32_t col = margin; col + margin < frame_width; ++col) {
            const std::size_t i = std::size_t{row} * frame_width + col;
            for (std::uint32_t k = 0; k < colour_count; ++k) sums[k] += value(i, k);
            ++count;
        }
    }
    for (double& sum : sums) sum = count > 0 ? sum / double(count) : 0;
    return sums;
}

// Per frame and channel, the factor that brings the frame to the first one's level. Per channel
// rather than one factor per frame: a flickering lamp also shifts its colour a little, and the
// median must compare like with like in every channel. The first frame sets both the level and
// the colour of the light. A channel without light cannot be scaled and is left as it is.
level_scales scales_to_first(std::span<const image_plane> planes, std::uint32_t margin) {
    level_scales scales(planes.size());
    const channel_levels first = channel_means(planes[0], margin);
    for (std::size_t f = 0; f < planes.size(); ++f) {
        const channel_levels levels = channel_means(planes[f], margin);
        for (std::uint32_t k = 0; k < colour_count; ++k)
            scales[f][k] = levels[k] > 0 ? first[k] / levels[k] : 1;
    }
    return scales;
}

// The middle value, or the mean of the two middle ones for an even count (so one or two frames
// give their mean). Reorders `values`.
double median_in_place(std::span<double> values) {
    const auto middle = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
    std::nth_element(values.begin(), middle, values.end());
    if (values.size() % 2 == 1) return *middle;
    return (*std::max_element(values.begin(), middle) + *middle) / 2;
}

// Combined value of every gain index, in the planes' 16-bit units.
std::vector<double> median_of_frames(std::span<const image_plane> planes,
                                     const level_scales& scales) {
    std::vector<double> combined(flat_field_gains);
    std::vector<double> values(planes.size());
    for (std::size_t i = 0; i < frame_pixels; ++i) {
        for (std::uint32_t k = 0; k < colour_count; ++k) {
            for (std::size_t f = 0; f < planes.size(); ++f)
                values[f] = planes[f].cells[i][k] * scales[f][k];
            combined[i * colour_count + k] = median_in_place(values);
        }
    }
    return combined;
}

channel_levels combined_means(const std::vector<double>& combined, std::uint32_t margin) {
    return means_inside(
        margin, [&](std::size_t i, std::uint32_t k) { return combined[i * colour_count + k]; });
}

// round(32768 * value / reference) within 1..65535; limited before rounding so that no ratio
// can overflow the conversion.
std::uint16_t gain_for(double value, double reference) {
    const double gain = std::clamp(double{UNITY_GAIN} * value / reference, 1.0, 65535.0);
    return static_cast<std::uint16_t>(std::lround(gain));
}

void make_gains(const std::vector<double>& combined, flat_calibration& result) {
    flat_summary& summary = result.summary;
    summary.gain_min = 65535;
    summary.gain_max = 1;
    result.gains.assign(flat_field_gains, UNITY_GAIN);
    for (std::size_t i = 0; i < frame_pixels; ++i) {
        bool forced = false;
        for (std::uint32_t k = 0; k < colour_count; ++k) {
            const std::size_t at = i * colour_count + k;
            const double reference = summary.references[k];
            // A dead site, a corner outside the light or a channel without any: unity, never a
            // gain that blanks the pixel or blows it up.
            if (combined[at] > 0 && reference > 0) {
                result.gains[at] = gain_for(combined[at], reference);
            } else {
                forced = true;
            }
            summary.gain_min = std::min(summary.gain_min, result.gains[at]);
            summary.gain_max = std::max(summary.gain_max, result.gains[at]);
        }
        if (forced) ++summary.unity_pixels;
    }
}

}  // namespace

channel_levels channel_means(const image_plane& plane, std::uint32_t margin) {
    return means_inside(margin, [&](std::size_t i, std::uint32_t k) {
        return static_cast<double>(plane.cells[i][k]);
    });
}

flat_calibration combine_flat_planes(std::span<const image_plane> planes,
                                     const flat_options& options) {
    flat_calibration result;
    result.summary.frames = planes.size();
    if (planes.empty()) {
        result.gains = unity_flat_field();
        result.summary.unity_pixels = frame_pixels;
        return result;
    }
    const std::vector<double> combined =
        median_of_frames(planes, scales_to_first(planes, options.margin));
    flat_summary& summary = result.summary;
    summary.levels = combined_means(combined, options.margin);
    summary.references = summary.levels;
    if (options.balance) summary.references.fill(summary.levels[green]);
    make_gains(combined, result);
    return result;
}

flat_calibration calibrate_flat_field(std::span<const raw_frame> frames,
                                      const flat_options& options) {
    std::vector<image_plane> planes(frames.size());
    std::size_t clipped = 0;
    for (std::size_t f = 0; f < frames.size(); ++f) {
        clipped += static_cast<std::size_t>(
            std::count(frames[f].begin(), frames[f].end(), CLIPPED_SAMPLE));
        place_mosaic(frames[f], planes[f]);
        demosaic_ahd(planes[f], demosaic_options{options.threads});
    }
    flat_calibration result = combine_flat_planes(planes, options);
    result.summary.clipped_samples = clipped;
    result.summary.samples = frames.size() * raw_frame_bytes;
    return result;
}

double clipped_percent(const flat_summary& summary) {
    if (summary.samples == 0) return 0;
    return 100.0 * double(summary.clipped_samples) / double(summary.samples);
}

flat_warnings warnings_of(const flat_summary& summary) {
    flat_warnings warnings;
    warnings.too_bright = clipped_percent(summary) > CLIPPED_WARNING_PERCENT;
    const auto darkest = std::min_element(summary.levels.begin(), summary.levels.end());
    if (*darkest < DARK_WARNING_LEVEL)
        warnings.too_dark_channel = static_cast<std::uint32_t>(darkest - summary.levels.begin());
    return warnings;
}

}  // namespace zel
