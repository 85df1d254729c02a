#include "driver/conversion.hpp"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <memory>
#include <new>
#include <thread>

#include "demosaic/border.hpp"
#include "demosaic/demosaic.hpp"
#include "demosaic/tile_pool.hpp"
#include "demosaic/tile_rows.hpp"
#include "driver/fault.hpp"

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

// A tile's write-back block, as select_and_write_back bounds it.
frame_block write_back_block(tile_origin origin) {
    return {
        origin.top + 3, origin.top + tile_range_end(origin.top, TILE_SIZE - 3, frame_height - 5),
        origin.left + 3, origin.left + tile_range_end(origin.left, TILE_SIZE - 3, frame_width - 5)};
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
        : mosaic_(mosaic), gains_(gains), rows_(rows), rows_done_(tile_origins().size()) {
        for (const tile_origin origin : tile_origins()) {
            blocks_.push_back(write_back_block(origin));
            shares_.push_back(share_of(blocks_.back()));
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
        for (std::uint32_t t = 0; t < shares_.size(); ++t) {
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
    std::vector<frame_block> blocks_;
    std::vector<frame_block> shares_;
    std::vector<std::atomic<std::uint32_t>> rows_done_;  // frame row after the last one final
};

// Room for the largest PNG of a frame, so that the vector grows at most once.
constexpr std::size_t png_capacity = rgb_rows_bytes + rgb_rows_bytes / 8;

png_bytes in_memory(const std::function<png_result(std::vector<std::uint8_t>&)>& write) {
    png_bytes png;
    png.bytes.reserve(png_capacity);
    png.result = write(png.bytes);
    if (png.result.failure != png_failure::none) png.bytes.clear();
    return png;
}

// The encoder keeps a core busy throughout; on two cores one worker beside it finishes the tiles
// long before the encoder needs the lower half, where two would take turns with it.
constexpr std::uint32_t encoder_cores = 1;

// Runs the tiles on the pool while `write` encodes the rows they finish.
png_result write_converted(raw_frame frame, gain_span gains, std::uint32_t threads,
                           const std::function<png_result(const row_supplier&)>& write) {
    allocation_point(fault_point::rows);
    const auto rows = std::make_unique_for_overwrite<std::uint8_t[]>(rgb_rows_bytes);
    const frame_mosaic mosaic(frame);
    row_assembly assembly(mosaic, gains, rows.get());
    const lab_support lab{builtin_cube_root_table(), build_cam_to_xyz(camera_matrix)};
    const auto tiles = static_cast<std::uint32_t>(tile_origins().size());
    const std::uint32_t workers =
        threads != 0 ? std::min(threads, tiles) : default_worker_count(tiles, encoder_cores);
    allocation_point(fault_point::work_block);  // the tiles' scratch, taken by run_tile_rows
    png_result result;
    run_tile_rows(mosaic, lab, assembly, workers, caller_role::job_only, [&] {
        result = write([&assembly](std::uint32_t row) { return assembly.finished_row(row); });
    });
    return result;
}

}  // namespace

std::optional<raw_frame> frame_of(std::span<const std::uint8_t> bytes) {
    if (bytes.size() < raw_frame_bytes) return std::nullopt;
    return bytes.first<raw_frame_bytes>();
}

std::optional<flat_field> flat_field_of(std::optional<std::span<const std::uint8_t>> bytes) {
    if (bytes && bytes->size() < flat_field_bytes) return std::nullopt;
    allocation_point(fault_point::gains);
    if (!bytes) return unity_flat_field();
    return decode_flat_field(bytes->first<flat_field_bytes>());
}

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

png_result write_converted_png(std::FILE* stream, raw_frame frame, gain_span gains,
                               std::uint32_t threads) {
    return write_converted(frame, gains, threads, [stream](const row_supplier& row) {
        return write_rgb_png(stream, row);
    });
}

png_bytes convert_to_png_in_memory(raw_frame frame, gain_span gains, std::uint32_t threads) {
    return in_memory([frame, gains, threads](std::vector<std::uint8_t>& bytes) {
        return write_converted(frame, gains, threads, [&bytes](const row_supplier& row) {
            return write_rgb_png(bytes, row);
        });
    });
}

conversion_result convert_in_memory(std::span<const std::uint8_t> raw,
                                    std::optional<std::span<const std::uint8_t>> gains) {
    try {
        const std::optional<raw_frame> frame = frame_of(raw);
        if (!frame) return {conversion_failure::short_frame, {}, {}};
        const std::optional<flat_field> field = flat_field_of(gains);
        if (!field) return {conversion_failure::short_flat_field, {}, {}};
        png_bytes png = convert_to_png_in_memory(*frame, gains_of(*field));
        switch (png.result.failure) {
            case png_failure::none:
                return {conversion_failure::none, {}, std::move(png.bytes)};
            case png_failure::out_of_memory:
                return {conversion_failure::out_of_memory, std::move(png.result), {}};
            default:
                return {conversion_failure::png, std::move(png.result), {}};
        }
    } catch (const std::bad_alloc&) {
        return {conversion_failure::out_of_memory, {}, {}};
    }
}

}  // namespace zel
