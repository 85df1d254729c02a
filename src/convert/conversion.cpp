#include "convert/conversion.hpp"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <memory>
#include <new>
#include <thread>

#include "core/fault.hpp"
#include "demosaic/border.hpp"
#include "demosaic/demosaic.hpp"
#include "demosaic/row_pipeline.hpp"
#include "demosaic/tile_pool.hpp"
#include "output/quantise.hpp"

namespace zel {

namespace {

// Each site's own-channel sample is its frame byte.
class frame_mosaic final : public mosaic_source {
  public:
    explicit frame_mosaic(raw_frame frame) : frame_(frame) {}

    void load_row(std::uint32_t row, std::uint32_t first, std::uint32_t count,
                  std::uint16_t* out) const override {
        const std::uint8_t* samples = frame_.data() + std::size_t{row} * frame_width + first;
        for (std::uint32_t c = 0; c < count; ++c) out[c] = samples[c];
    }

    std::uint16_t operator()(std::uint32_t row, std::uint32_t col) const {
        return frame_[std::size_t{row} * frame_width + col];
    }

  private:
    raw_frame frame_;
};

// Rows [first_row, end_row) by columns [first_col, end_col) of the frame.
struct frame_block {
    std::uint32_t first_row, end_row, first_col, end_col;
};

// A tile's write-back block: the rows and columns of its selection step.
frame_block write_back_block(tile_origin origin) {
    const step_range rows = step_range_of(tile_step::select, origin.top, frame_height);
    const step_range cols = step_range_of(tile_step::select, origin.left, frame_width);
    return {origin.top + rows.first, origin.top + rows.end, origin.left + cols.first,
            origin.left + cols.end};
}

// The block widened over the border band where it meets it: the tiles' shares cover the
// frame exactly once.
frame_block share_of(const frame_block& block) {
    const auto widen_first = [](std::uint32_t first) { return first == BORDER_WIDTH ? 0 : first; };
    const auto widen_end = [](std::uint32_t end, std::uint32_t extent) {
        return end == extent - BORDER_WIDTH ? extent : end;
    };
    return {widen_first(block.first_row), widen_end(block.end_row, frame_height),
            widen_first(block.first_col), widen_end(block.end_col, frame_width)};
}

// The output rows, filled as they become final. Each worker quantises the rows of its tile as it
// finishes them, together with the border cells of the tile's share, and says how far it has
// got; the encoder takes a row once every tile whose share crosses it has passed.
class row_assembly final : public selection_sink {
  public:
    row_assembly(const frame_mosaic& mosaic, gain_span gains, std::uint8_t* rows)
        : mosaic_(mosaic), gains_(gains), rows_(rows) {
        for (std::uint32_t t = 0; t < TILE_COUNT; ++t) {
            blocks_[t] = write_back_block(tile_origins()[t]);
            shares_[t] = share_of(blocks_[t]);
            rows_done_[t] = 0;
        }
    }

    void write(std::uint32_t tile, const selected_row& values) override {
        const frame_block& block = blocks_[tile];
        const frame_block& share = shares_[tile];
        const std::uint32_t row = values.row;
        if (row == block.first_row) {
            complete_border({share.first_row, row, share.first_col, share.end_col});
        }
        complete_border({row, row + 1, share.first_col, block.first_col});
        for (std::uint32_t c = 0; c < values.count; ++c) {
            put(row, values.first + c, {values.red[c], values.green[c], values.blue[c]});
        }
        complete_border({row, row + 1, block.end_col, share.end_col});
        std::uint32_t done = row + 1;
        if (done == block.end_row) {
            complete_border({done, share.end_row, share.first_col, share.end_col});
            done = share.end_row;
        }
        rows_done_[tile].store(done, std::memory_order_release);
    }

    const std::uint8_t* finished_row(std::uint32_t row) const {
        for (std::uint32_t t = 0; t < TILE_COUNT; ++t) {
            if (row >= shares_[t].first_row && row < shares_[t].end_row) wait_for(t, row);
        }
        return rows_ + std::size_t{row} * rgb_row_bytes;
    }

  private:
    void put(std::uint32_t row, std::uint32_t col, const rgb_value& value) {
        const std::size_t pixel = std::size_t{row} * frame_width + col;
        std::uint8_t* out = rows_ + pixel * colour_count;
        const std::uint16_t* gain = gains_.data() + pixel * colour_count;
        for (std::uint32_t k = 0; k < colour_count; ++k) {
            out[k] = quantise_channel(value[k], gain[k]);
        }
    }

    // The border cells of a block, as fill_border completes a zeroed, placed plane: own sample,
    // window means elsewhere.
    void complete_border(const frame_block& cells) {
        for (std::uint32_t row = cells.first_row; row < cells.end_row; ++row) {
            for (std::uint32_t col = cells.first_col; col < cells.end_col; ++col) {
                rgb_value held{};
                held[colour_at(row, col)] = mosaic_(row, col);
                put(row, col, border_colours(mosaic_, row, col, held));
            }
        }
    }

    // Yields rather than sleeps: waking a sleeping thread took over a millisecond on the
    // benchmark machine (a virtual one), longer than the wait itself, which is a few tile rows.
    void wait_for(std::uint32_t tile, std::uint32_t row) const {
        while (rows_done_[tile].load(std::memory_order_acquire) <= row) std::this_thread::yield();
    }

    const frame_mosaic& mosaic_;
    const gain_span gains_;
    std::uint8_t* const rows_;
    std::array<frame_block, TILE_COUNT> blocks_{};
    std::array<frame_block, TILE_COUNT> shares_{};
    std::array<std::atomic<std::uint32_t>, TILE_COUNT> rows_done_;  // row after the last final one
};

// Room for the largest PNG of a frame, so that the vector grows at most once.
constexpr std::size_t png_capacity = rgb_rows_bytes + rgb_rows_bytes / 8;

png_bytes in_memory(const std::function<png_result(std::vector<std::uint8_t>&)>& write) {
    png_bytes png;
    png.bytes.reserve(png_capacity);
    png.result = write(png.bytes);
    if (png.result.failure != conversion_failure::none) png.bytes.clear();
    return png;
}

// The encoder keeps a core busy throughout; on two cores one worker beside it finishes the tiles
// long before the encoder needs the lower half, where two would take turns with it.
constexpr std::uint32_t encoder_cores = 1;

// Tile workers for a thread count as conversion_steps has it; 0 for the caller alone.
std::uint32_t tile_workers(std::uint32_t threads, bool tiles_on_caller) {
    if (tiles_on_caller) return 0;
    return threads != 0 ? std::min(threads, TILE_COUNT)
                        : default_worker_count(TILE_COUNT, encoder_cores);
}

// Runs the tiles on `workers` threads while `write` encodes the rows they finish; with none the
// caller runs the tiles first.
png_result write_converted(raw_frame frame, gain_span gains, std::uint32_t workers,
                           const std::function<png_result(const row_supplier&)>& write) {
    allocation_point(fault_point::rows);
    const auto rows = std::make_unique_for_overwrite<std::uint8_t[]>(rgb_rows_bytes);
    const frame_mosaic mosaic(frame);
    row_assembly assembly(mosaic, gains, rows.get());
    const lab_support lab{builtin_cube_root_table(), build_cam_to_xyz(camera_matrix)};
    allocation_point(fault_point::work_block);  // the tiles' scratch, taken by run_tile_rows
    png_result result;
    run_tile_rows(mosaic, lab, assembly, workers, caller_role::job_only, [&] {
        result = write([&assembly](std::uint32_t row) { return assembly.finished_row(row); });
    });
    return result;
}

png_bytes converted_in_memory(raw_frame frame, gain_span gains, std::uint32_t workers) {
    return in_memory([frame, gains, workers](std::vector<std::uint8_t>& bytes) {
        return write_converted(frame, gains, workers, [&bytes](const row_supplier& row) {
            return write_rgb_png(bytes, row);
        });
    });
}

// The checks and the pipeline behind every conversion, with the exceptions of the allocations
// still to be turned into a failure.
conversion_result convert_checked(std::span<const std::uint8_t> raw,
                                  const conversion_steps& steps) {
    const std::optional<raw_frame> frame = frame_of(raw);
    if (!frame) return {conversion_failure::short_frame, {}, {}};
    const gain_answer answer = steps.gain_file();
    if (answer.unusable) return {conversion_failure::unusable_flat_field, {}, {}};
    const std::optional<std::span<const std::uint8_t>>& gain_file = answer.bytes;
    if (gain_file && !holds_flat_field(gain_file->size())) {
        return {conversion_failure::short_flat_field, {}, {}};
    }
    const run_gains gains(gain_file);
    const std::uint32_t workers = tile_workers(steps.threads, steps.tiles_on_caller);
    if (!steps.open_output) {
        png_bytes png = converted_in_memory(*frame, gains.view(), workers);
        return {png.result.failure, std::move(png.result.reason), std::move(png.bytes)};
    }
    std::FILE* stream = steps.open_output();
    if (stream == nullptr) return {conversion_failure::output_unavailable, {}, {}};
    png_result png =
        write_converted(*frame, gains.view(), workers,
                        [stream](const row_supplier& row) { return write_rgb_png(stream, row); });
    return {png.failure, std::move(png.reason), {}};
}

}  // namespace

std::vector<std::uint8_t> render_rgb_rows(raw_frame frame, const flat_field& gains) {
    allocation_point(fault_point::plane);
    image_plane plane;
    place_mosaic(frame, plane);
    demosaic_ahd(plane);
    allocation_point(fault_point::rows);
    std::vector<std::uint8_t> rows(rgb_rows_bytes);
    build_output_rows(plane, gains, std::span<std::uint8_t, rgb_rows_bytes>{rows});
    return rows;
}

png_bytes encode_png_in_memory(std::span<const std::uint8_t, rgb_rows_bytes> rows) {
    return in_memory([rows](std::vector<std::uint8_t>& bytes) {
        return write_rgb_png(bytes,
                             [rows](std::uint32_t r) { return rows.data() + r * rgb_row_bytes; });
    });
}

png_bytes convert_to_png_in_memory(raw_frame frame, gain_span gains, std::uint32_t threads) {
    return converted_in_memory(frame, gains, tile_workers(threads, false));
}

conversion_result convert_frame(std::span<const std::uint8_t> raw, const conversion_steps& steps) {
    try {
        return convert_checked(raw, steps);
    } catch (const std::bad_alloc&) {
        return {conversion_failure::out_of_memory, {}, {}};
    }
}

conversion_result convert_in_memory(std::span<const std::uint8_t> raw,
                                    std::optional<std::span<const std::uint8_t>> gains,
                                    std::uint32_t threads) {
    return convert_frame(raw, {[gains] { return gain_answer{gains}; }, {}, threads});
}

}  // namespace zel
