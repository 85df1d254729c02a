#include "calibration/flat_calibration.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "calibration/master_dark.hpp"
#include "calibration/work_sharing.hpp"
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

// The demosaic's steps reach this many rows above and below the rows they finish (the green
// step two, red and blue one, the homogeneity window one, the border cells' window one more).
constexpr std::uint32_t MOSAIC_CONTEXT_ROWS = 5;

// The fewest rows a band of the combination takes while more threads could have one row each.
constexpr std::uint32_t MIN_BAND_ROWS = 2;

// Rows top .. top + rows - 1 of a frame's mosaic, as the tiles and the border cells read them: a
// band of a frame stands for the whole one for the rows it holds and their context.
class band_mosaic final : public mosaic_source {
  public:
    band_mosaic(const std::uint8_t* rows, std::uint32_t top) : rows_(rows), top_(top) {}

    void load_row(std::uint32_t row, std::uint32_t first, std::uint32_t count,
                  std::uint16_t* out) const override {
        const std::uint8_t* samples = rows_ + std::size_t{row - top_} * frame_width + first;
        for (std::uint32_t c = 0; c < count; ++c) out[c] = samples[c];
    }

    std::uint16_t operator()(std::uint32_t row, std::uint32_t col) const {
        return rows_[std::size_t{row - top_} * frame_width + col];
    }

  private:
    const std::uint8_t* rows_;
    std::uint32_t top_;
};

// Every tile band that finishes rows first .. end - 1 of the interior, into `sink`.
void demosaic_rows(const band_mosaic& samples, std::uint32_t first, std::uint32_t end,
                   const lab_support& lab, selection_sink& sink, tile_row_buffer& work) {
    for (std::uint32_t t = 0; t < TILE_COUNT; ++t) {
        const tile_origin origin = tile_origins()[t];
        const step_range rows = step_range_of(tile_step::select, origin.top, frame_height);
        const std::uint32_t top = std::max(origin.top + rows.first, first);
        const std::uint32_t bottom = std::min(origin.top + rows.end, end);
        if (top >= bottom) continue;
        process_tile_band(samples, lab, {t, {top - origin.top, bottom - origin.top}}, t, sink,
                          work);
    }
}

// Output rows [first, end) of the combination: for every frame, the demosaiced values of those
// rows, each pixel's channel across the frames side by side.
class band_stack final : public selection_sink {
  public:
    band_stack(std::size_t frames, std::uint32_t rows)
        : frames_(frames), values_(frames * rows * frame_width * colour_count) {}

    void fill(const band_mosaic& samples, std::size_t f, std::uint32_t first, std::uint32_t end,
              const lab_support& lab, tile_row_buffer& work) {
        first_ = first;
        frame_ = f;
        demosaic_rows(samples, first, end, lab, *this, work);
        for_border_cells(first, end, BORDER_WIDTH, [&](std::uint32_t row, std::uint32_t col) {
            const rgb_value colours = border_cell_colours(samples, row, col);
            for (std::uint32_t k = 0; k < colour_count; ++k) at(row, col, k) = colours[k];
        });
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

    bool inside(std::uint32_t row, std::uint32_t col) const {
        return inside_rows(row) && col >= margin_ && col + margin_ < frame_width;
    }

    channel_levels means() const {
        channel_levels levels{};
        for (std::uint32_t k = 0; k < colour_count; ++k)
            levels[k] = count_ > 0 ? double(sums_[k]) / double(count_) : 0;
        return levels;
    }

  private:
    bool inside_rows(std::uint32_t row) const {
        return row >= margin_ && row + margin_ < frame_height;
    }

    const std::uint32_t margin_;
    std::array<std::uint64_t, colour_count> sums_{};
    std::size_t count_ = 0;
};

// channel_means of the frame's demosaiced plane, without a plane: the tiles' rows as they come.
channel_levels frame_levels(const band_mosaic& samples, std::uint32_t margin,
                            const lab_support& lab, tile_row_buffer& work) {
    level_sums sums(margin);
    const band_split whole = split_tiles(0);
    for (std::uint32_t b = 0; b < whole.count; ++b)
        process_tile_band(samples, lab, whole.bands[b], b, sums, work);
    // A margin narrower than the border band reaches some of its cells.
    for_border_cells(0, frame_height, BORDER_WIDTH, [&](std::uint32_t row, std::uint32_t col) {
        if (sums.inside(row, col)) sums.add(border_cell_colours(samples, row, col));
    });
    return sums.means();
}

// How the combination is spread: bands of `rows` output rows, on `threads` threads, each with a
// stack of its band in every frame.
struct band_plan {
    std::uint32_t threads;
    std::uint32_t rows;
};

// A thread's stack near 2 MiB where that allows bands of 8 rows or more (fewer rows a band
// recompute more of the demosaic's context), within what all stacks may take together; with
// many frames, MIN_ROWS_IN_FLIGHT rows in bands of MIN_BAND_ROWS, so that the memory grows by a
// few rows a frame. Bands of one row would keep more threads busy but recompute ten rows of
// context for each, nearly twice the CPU time of bands of two.
band_plan plan_bands(std::size_t frames, std::uint32_t threads, std::size_t band_bytes) {
    constexpr std::size_t stack_bytes = std::size_t{2} << 20U;
    const std::size_t row_bytes = frames * frame_width * colour_count * sizeof(std::uint16_t);
    const std::size_t in_flight = std::max<std::size_t>(band_bytes / row_bytes, MIN_ROWS_IN_FLIGHT);
    band_plan plan{
        static_cast<std::uint32_t>(std::clamp<std::size_t>(in_flight / MIN_BAND_ROWS, 1, threads)),
        0};
    const std::size_t preferred = std::clamp<std::size_t>(stack_bytes / row_bytes, 8, 64);
    plan.rows =
        static_cast<std::uint32_t>(std::clamp<std::size_t>(in_flight / plan.threads, 1, preferred));
    return plan;
}

// What the threads share: the frames through the caller's reader (one read at a time), the
// dark taken from each band as it is read, the colour tables, and a scratch buffer a thread.
class frame_reading {
  public:
    frame_reading(const frame_rows_reader& read, std::span<const std::uint8_t> dark,
                  std::uint32_t threads)
        : read_(read),
          dark_(dark),
          lab_{builtin_cube_root_table(), build_cam_to_xyz(camera_matrix)} {
        // Everything a thread needs, taken before any starts: a failed allocation reaches the
        // caller.
        buffers_.resize(threads);
        for (auto& buffer : buffers_) buffer = make_tile_row_buffer();
    }

    // Rows first .. first + out.size() / frame_width - 1 of frame f as read; false once any
    // read failed (later ones are not tried).
    bool rows(std::size_t f, std::uint32_t first, std::span<std::uint8_t> out) {
        const std::lock_guard<std::mutex> lock(mutex_);
        if (failed_ || !read_(f, first, out)) failed_ = true;
        return !failed_;
    }

    // The same rows less the dark.
    void take_dark(std::uint32_t first, std::span<std::uint8_t> rows) const {
        if (!dark_.empty()) subtract_dark(rows, dark_.subspan(std::size_t{first} * frame_width));
    }

    bool failed() const { return failed_; }
    const lab_support& lab() const { return lab_; }
    tile_row_buffer& work(std::uint32_t thread) { return *buffers_[thread]; }

  private:
    const frame_rows_reader& read_;
    std::span<const std::uint8_t> dark_;
    const lab_support lab_;
    std::vector<std::unique_ptr<tile_row_buffer>> buffers_;
    std::mutex mutex_;
    std::atomic<bool> failed_{false};
};

struct frame_pass {
    std::vector<channel_levels> levels;
    std::size_t clipped_samples = 0;  // counted before the dark is taken: the sensor's clip
};

// First pass: each frame read whole on one thread, its clipped samples counted (before the dark
// is taken: the clip is the sensor's) and its levels summed as the demosaic's rows come.
frame_pass levels_of_frames(std::size_t frames, frame_reading& reading, std::uint32_t threads,
                            std::uint32_t margin) {
    frame_pass pass;
    pass.levels.resize(frames);
    std::vector<std::vector<std::uint8_t>> whole(threads,
                                                 std::vector<std::uint8_t>(raw_frame_bytes));
    std::vector<std::size_t> clipped(threads);
    share_out(threads, frames, [&](std::size_t f, std::uint32_t w) {
        std::vector<std::uint8_t>& frame = whole[w];
        if (!reading.rows(f, 0, frame)) return;
        clipped[w] +=
            static_cast<std::size_t>(std::count(frame.begin(), frame.end(), CLIPPED_SAMPLE));
        reading.take_dark(0, frame);
        pass.levels[f] =
            frame_levels(band_mosaic{frame.data(), 0}, margin, reading.lab(), reading.work(w));
    });
    for (const std::size_t count : clipped) pass.clipped_samples += count;
    return pass;
}

// Second pass: a band of output rows at a time, each thread reading those rows and their context
// of every frame, demosaicing them and taking the median of each channel.
std::vector<double> combine_bands(std::size_t frames, frame_reading& reading, const band_plan& plan,
                                  const level_scales& scales) {
    const std::uint32_t bands = (frame_height + plan.rows - 1) / plan.rows;
    std::vector<double> combined(flat_field_gains);
    std::vector<band_stack> stacks;
    stacks.reserve(plan.threads);
    for (std::uint32_t w = 0; w < plan.threads; ++w) stacks.emplace_back(frames, plan.rows);
    std::vector<std::vector<double>> values(plan.threads, std::vector<double>(frames));
    std::vector<std::vector<std::uint8_t>> windows(
        plan.threads,
        std::vector<std::uint8_t>(std::size_t{plan.rows + 2 * MOSAIC_CONTEXT_ROWS} * frame_width));
    share_out(plan.threads, bands, [&](std::size_t b, std::uint32_t w) {
        const auto first = static_cast<std::uint32_t>(b) * plan.rows;
        const std::uint32_t end = std::min(first + plan.rows, frame_height);
        const std::uint32_t top = first - std::min(first, MOSAIC_CONTEXT_ROWS);
        const std::uint32_t bottom = std::min(end + MOSAIC_CONTEXT_ROWS, frame_height);
        const std::span<std::uint8_t> window =
            std::span{windows[w]}.first(std::size_t{bottom - top} * frame_width);
        band_stack& stack = stacks[w];
        for (std::size_t f = 0; f < frames; ++f) {
            if (!reading.rows(f, top, window)) return;
            reading.take_dark(top, window);
            stack.fill(band_mosaic{window.data(), top}, f, first, end, reading.lab(),
                       reading.work(w));
        }
        std::vector<double>& v = values[w];
        for (std::uint32_t row = first; row < end; ++row) {
            for (std::uint32_t col = 0; col < frame_width; ++col) {
                for (std::uint32_t k = 0; k < colour_count; ++k) {
                    const std::uint16_t* across = stack.across_frames(row, col, k);
                    for (std::size_t f = 0; f < frames; ++f) v[f] = across[f] * scales[f][k];
                    combined[(std::size_t{row} * frame_width + col) * colour_count + k] =
                        median_in_place(v);
                }
            }
        }
    });
    return combined;
}

}  // namespace

// Two passes over the frames, each frame on one thread at a time: the first demosaics whole
// frames for their levels (summed as the rows come), the second the rows of one band of the output
// at a time in every frame, and combines them. Only a band of each frame's rows and a band's
// stack per thread are kept, never a frame or a plane per frame.
std::optional<flat_calibration> calibrate_flat_field(std::size_t frames,
                                                     const frame_rows_reader& read,
                                                     const flat_options& options) {
    if (frames == 0) return no_frames();
    const std::uint32_t threads =
        std::max(1U, std::min<std::uint32_t>(
                         options.threads != 0 ? options.threads : online_cores(),
                         static_cast<std::uint32_t>(std::min<std::size_t>(frames * 8, 1024))));
    const band_plan plan = plan_bands(frames, threads, options.band_bytes);
    frame_reading reading(read, options.dark, threads);

    const frame_pass pass = levels_of_frames(frames, reading, threads, options.margin);
    if (reading.failed()) return std::nullopt;
    const std::vector<double> combined =
        combine_bands(frames, reading, plan, scales_to_first(pass.levels));
    if (reading.failed()) return std::nullopt;

    flat_calibration result = normalised(frames, combined, options);
    result.summary.clipped_samples = pass.clipped_samples;
    result.summary.samples = frames * raw_frame_bytes;
    return result;
}

flat_calibration calibrate_flat_field(std::span<const raw_frame> frames,
                                      const flat_options& options) {
    const frame_rows_reader in_memory = [frames](std::size_t f, std::uint32_t first,
                                                 std::span<std::uint8_t> out) {
        const auto rows = frames[f].subspan(std::size_t{first} * frame_width, out.size());
        std::copy(rows.begin(), rows.end(), out.begin());
        return true;
    };
    return *calibrate_flat_field(frames.size(), in_memory, options);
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
