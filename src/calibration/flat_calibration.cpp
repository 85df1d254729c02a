#include "calibration/flat_calibration.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <functional>
#include <memory>
#include <thread>

#include "demosaic/border.hpp"
#include "demosaic/demosaic.hpp"
#include "demosaic/row_pipeline.hpp"
#include "demosaic/tile_pool.hpp"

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
level_scales scales_to_first(const std::vector<channel_levels>& levels) {
    level_scales scales(levels.size());
    for (std::size_t f = 0; f < levels.size(); ++f) {
        for (std::uint32_t k = 0; k < colour_count; ++k)
            scales[f][k] = levels[f][k] > 0 ? levels[0][k] / levels[f][k] : 1;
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

namespace {

flat_calibration no_frames() {
    flat_calibration result;
    result.gains = unity_flat_field();
    result.summary.unity_pixels = frame_pixels;
    return result;
}

// The levels of the combined frame, its references and the gains.
flat_calibration normalised(std::size_t frames, const std::vector<double>& combined,
                            const flat_options& options) {
    flat_calibration result;
    flat_summary& summary = result.summary;
    summary.frames = frames;
    summary.levels = combined_means(combined, options.margin);
    summary.references = summary.levels;
    if (options.balance) summary.references.fill(summary.levels[green]);
    make_gains(combined, result);
    return result;
}

}  // namespace

flat_calibration combine_flat_planes(std::span<const image_plane> planes,
                                     const flat_options& options) {
    if (planes.empty()) return no_frames();
    std::vector<channel_levels> levels(planes.size());
    for (std::size_t f = 0; f < planes.size(); ++f)
        levels[f] = channel_means(planes[f], options.margin);
    return normalised(planes.size(), median_of_frames(planes, scales_to_first(levels)), options);
}

namespace {

// Runs body(i, worker) for every i below `count`, each once, on `threads` threads, the caller's
// included; the caller alone when none can be started. `body` must not throw.
void share_out(std::uint32_t threads, std::size_t count,
               const std::function<void(std::size_t, std::uint32_t)>& body) {
    std::atomic<std::size_t> next{0};
    const auto work = [&](std::uint32_t worker) {
        for (std::size_t i = next.fetch_add(1); i < count; i = next.fetch_add(1)) body(i, worker);
    };
    {
        const std::vector<std::jthread> pool =
            start_workers(threads - 1, [&](std::uint32_t w) { work(w + 1); });
        work(0);
    }
}

// Output rows [first, end) of the combination: for every frame, the demosaiced values of those
// rows, each pixel's channel across the frames side by side.
class band_stack final : public selection_sink {
  public:
    band_stack(std::size_t frames, std::uint32_t rows)
        : frames_(frames), values_(frames * rows * frame_width * colour_count) {}

    void fill(raw_frame frame, std::size_t f, std::uint32_t first, std::uint32_t end,
              const lab_support& lab, tile_row_buffer& work) {
        first_ = first;
        frame_ = f;
        const frame_mosaic samples(frame);
        for (std::uint32_t t = 0; t < TILE_COUNT; ++t) {
            const tile_origin origin = tile_origins()[t];
            const step_range rows = step_range_of(tile_step::select, origin.top, frame_height);
            const std::uint32_t top = std::max(origin.top + rows.first, first);
            const std::uint32_t bottom = std::min(origin.top + rows.end, end);
            if (top >= bottom) continue;
            process_tile_band(samples, lab, {t, {top - origin.top, bottom - origin.top}}, t, *this,
                              work);
        }
        for (std::uint32_t row = first; row < end; ++row) {
            const bool band_row = row < BORDER_WIDTH || row >= frame_height - BORDER_WIDTH;
            for (std::uint32_t col = 0; col < frame_width; ++col) {
                if (!band_row && col == BORDER_WIDTH) col = frame_width - BORDER_WIDTH;
                rgb_value held{};
                held[colour_at(row, col)] = samples(row, col);
                const rgb_value colours = border_colours(samples, row, col, held);
                for (std::uint32_t k = 0; k < colour_count; ++k) at(row, col, k) = colours[k];
            }
        }
    }

    void write(std::uint32_t, const selected_row& values) override {
        for (std::uint32_t c = 0; c < values.count; ++c) {
            at(values.row, values.first + c, red) = values.red[c];
            at(values.row, values.first + c, green) = values.green[c];
            at(values.row, values.first + c, blue) = values.blue[c];
        }
    }

    // The frames' values of channel k at (row, col), frame 0 first.
    const std::uint16_t* across_frames(std::uint32_t row, std::uint32_t col,
                                       std::uint32_t k) const {
        return &values_[slot(row, col, k) * frames_];
    }

  private:
    std::size_t slot(std::uint32_t row, std::uint32_t col, std::uint32_t k) const {
        return (std::size_t{row - first_} * frame_width + col) * colour_count + k;
    }
    std::uint16_t& at(std::uint32_t row, std::uint32_t col, std::uint32_t k) {
        return values_[slot(row, col, k) * frames_ + frame_];
    }

    const std::size_t frames_;
    std::vector<std::uint16_t> values_;
    std::uint32_t first_ = 0;
    std::size_t frame_ = 0;
};

// Sums of each channel over the cells at least `margin` from every edge, as the tiles and the
// border band give them. The values are integers, so their sum in any order is exact and its
// mean that of channel_means.
class level_sums final : public selection_sink {
  public:
    explicit level_sums(std::uint32_t margin) : margin_(margin) {}

    void write(std::uint32_t, const selected_row& values) override {
        if (!inside_rows(values.row)) return;
        const std::uint32_t first = std::max(values.first, margin_);
        const std::uint32_t end = std::min(values.first + values.count, frame_width - margin_);
        for (std::uint32_t col = first; col < end; ++col) {
            const std::uint32_t c = col - values.first;
            add({values.red[c], values.green[c], values.blue[c]});
        }
    }

    void add(const rgb_value& value) {
        for (std::uint32_t k = 0; k < colour_count; ++k) sums_[k] += value[k];
        ++count_;
    }

    bool inside_rows(std::uint32_t row) const {
        return row >= margin_ && row + margin_ < frame_height;
    }
    bool inside_cols(std::uint32_t col) const {
        return col >= margin_ && col + margin_ < frame_width;
    }

    channel_levels means() const {
        channel_levels levels{};
        for (std::uint32_t k = 0; k < colour_count; ++k)
            levels[k] = count_ > 0 ? double(sums_[k]) / double(count_) : 0;
        return levels;
    }

  private:
    const std::uint32_t margin_;
    std::array<std::uint64_t, colour_count> sums_{};
    std::size_t count_ = 0;
};

// channel_means of the frame's demosaiced plane, without a plane: the tiles' rows as they come.
channel_levels frame_levels(raw_frame frame, std::uint32_t margin, const lab_support& lab,
                            tile_row_buffer& work) {
    const frame_mosaic samples(frame);
    level_sums sums(margin);
    const band_split whole = split_tiles(0);
    for (std::uint32_t b = 0; b < whole.count; ++b)
        process_tile_band(samples, lab, whole.bands[b], b, sums, work);
    // A margin narrower than the border band reaches some of its cells.
    for (std::uint32_t row = 0; row < frame_height; ++row) {
        if (!sums.inside_rows(row)) continue;
        const bool band_row = row < BORDER_WIDTH || row >= frame_height - BORDER_WIDTH;
        for (std::uint32_t col = 0; col < frame_width; ++col) {
            if (!band_row && col == BORDER_WIDTH) col = frame_width - BORDER_WIDTH;
            if (!sums.inside_cols(col)) continue;
            rgb_value held{};
            held[colour_at(row, col)] = samples(row, col);
            sums.add(border_colours(samples, row, col, held));
        }
    }
    return sums.means();
}

// Output rows a band of the combination takes: its stack near 2 MiB whatever the frame count,
// within what keeps the rows each tile band recomputes a modest share.
std::uint32_t combination_rows(std::size_t frames) {
    constexpr std::size_t stack_bytes = std::size_t{2} << 20U;
    const std::size_t row_bytes = frames * frame_width * colour_count * sizeof(std::uint16_t);
    return static_cast<std::uint32_t>(std::clamp<std::size_t>(stack_bytes / row_bytes, 8, 64));
}

}  // namespace

// Two passes over the frames, each frame on one thread at a time: the first demosaics whole
// frames for their levels (summed as the rows come), the second the rows of one band of the output
// at a time in every frame, and combines them. Only the raw frames and a band's stack per thread
// are kept, never a plane per frame.
flat_calibration calibrate_flat_field(std::span<const raw_frame> frames,
                                      const flat_options& options) {
    if (frames.empty()) return no_frames();
    const std::uint32_t threads = std::max(
        1U, std::min<std::uint32_t>(options.threads != 0 ? options.threads : online_cores(),
                                    static_cast<std::uint32_t>(frames.size() * 8)));
    const lab_support lab{builtin_cube_root_table(), build_cam_to_xyz(camera_matrix)};
    // Everything a thread needs, taken before any starts: a failed allocation reaches the caller.
    std::vector<std::unique_ptr<tile_row_buffer>> buffers(threads);
    for (auto& buffer : buffers) buffer = make_tile_row_buffer();

    std::vector<channel_levels> levels(frames.size());
    share_out(threads, frames.size(), [&](std::size_t f, std::uint32_t w) {
        levels[f] = frame_levels(frames[f], options.margin, lab, *buffers[w]);
    });
    const level_scales scales = scales_to_first(levels);

    const std::uint32_t rows = combination_rows(frames.size());
    const std::uint32_t bands = (frame_height + rows - 1) / rows;
    std::vector<double> combined(flat_field_gains);
    std::vector<band_stack> stacks;
    std::vector<std::vector<double>> values(threads, std::vector<double>(frames.size()));
    stacks.reserve(threads);
    for (std::uint32_t w = 0; w < threads; ++w) stacks.emplace_back(frames.size(), rows);
    share_out(threads, bands, [&](std::size_t b, std::uint32_t w) {
        const auto first = static_cast<std::uint32_t>(b) * rows;
        const std::uint32_t end = std::min(first + rows, frame_height);
        band_stack& stack = stacks[w];
        for (std::size_t f = 0; f < frames.size(); ++f)
            stack.fill(frames[f], f, first, end, lab, *buffers[w]);
        std::vector<double>& v = values[w];
        for (std::uint32_t row = first; row < end; ++row) {
            for (std::uint32_t col = 0; col < frame_width; ++col) {
                for (std::uint32_t k = 0; k < colour_count; ++k) {
                    const std::uint16_t* across = stack.across_frames(row, col, k);
                    for (std::size_t f = 0; f < frames.size(); ++f) v[f] = across[f] * scales[f][k];
                    combined[(std::size_t{row} * frame_width + col) * colour_count + k] =
                        median_in_place(v);
                }
            }
        }
    });
    stacks.clear();

    flat_calibration result = normalised(frames.size(), combined, options);
    for (const raw_frame frame : frames) {
        result.summary.clipped_samples +=
            static_cast<std::size_t>(std::count(frame.begin(), frame.end(), CLIPPED_SAMPLE));
    }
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
