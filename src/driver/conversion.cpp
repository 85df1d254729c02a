#include "driver/conversion.hpp"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <memory>

#include "demosaic/border.hpp"
#include "demosaic/demosaic.hpp"
#include "demosaic/tile_pool.hpp"
#include "demosaic/tile_rows.hpp"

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

// The output rows, filled as they become final: the workers quantise each row of their tile as
// they finish it and say how far they have got; the encoder completes the border cells of a row
// itself and takes the row once every tile across it has passed.
class row_assembly final : public selection_sink {
  public:
    row_assembly(const frame_mosaic& mosaic, const flat_field& gains, std::uint8_t* rows)
        : mosaic_(mosaic),
          gains_(gains),
          rows_(rows),
          tiles_(tile_origins()),
          rows_done_(tiles_.size()) {}

    void write(std::uint32_t tile, const selected_row& values) override {
        for (std::uint32_t c = 0; c < values.count; ++c) {
            put(values.row, values.first + c, {values.red[c], values.green[c], values.blue[c]});
        }
        rows_done_[tile].store(values.row + 1, std::memory_order_release);
        rows_done_[tile].notify_all();
    }

    const std::uint8_t* finished_row(std::uint32_t row) {
        complete_border(row);
        for (std::uint32_t t = 0; t < tiles_.size(); ++t) {
            if (writes_row(tiles_[t], row)) wait_for(t, row);
        }
        return rows_ + std::size_t{row} * rgb_row_bytes;
    }

  private:
    void put(std::uint32_t row, std::uint32_t col, const rgb_value& value) {
        const std::size_t pixel = std::size_t{row} * frame_width + col;
        std::uint8_t* out = rows_ + pixel * colour_count;
        const std::uint16_t* gain = gains_.data() + pixel * colour_count;
        for (std::uint32_t k = 0; k < colour_count; ++k)
            out[k] = quantise_channel(value[k], gain[k]);
    }

    // As fill_border completes a zeroed, placed plane: own sample, window means elsewhere.
    void complete_border(std::uint32_t row) {
        const bool whole_row = row < BORDER_WIDTH || row >= frame_height - BORDER_WIDTH;
        for (std::uint32_t col = 0; col < frame_width; ++col) {
            if (!whole_row && col == BORDER_WIDTH) col = frame_width - BORDER_WIDTH;
            rgb_value held{};
            held[colour_at(row, col)] = mosaic_(row, col);
            put(row, col, border_colours(mosaic_, row, col, held));
        }
    }

    // The rows a tile's write-back covers, as select_and_write_back bounds them.
    static bool writes_row(tile_origin origin, std::uint32_t row) {
        const std::uint32_t end =
            origin.top + tile_range_end(origin.top, TILE_SIZE - 3, frame_height - 5);
        return row >= origin.top + 3 && row < end;
    }

    void wait_for(std::uint32_t tile, std::uint32_t row) {
        std::uint32_t done = rows_done_[tile].load(std::memory_order_acquire);
        while (done <= row) {
            rows_done_[tile].wait(done, std::memory_order_acquire);
            done = rows_done_[tile].load(std::memory_order_acquire);
        }
    }

    const frame_mosaic& mosaic_;
    const flat_field& gains_;
    std::uint8_t* const rows_;
    const std::vector<tile_origin> tiles_;
    std::vector<std::atomic<std::uint32_t>> rows_done_;  // frame row after the last one written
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

// Runs the tiles on the pool while `write` encodes the rows they finish.
png_result write_converted(raw_frame frame, const flat_field& gains, std::uint32_t threads,
                           const std::function<png_result(const row_supplier&)>& write) {
    const auto rows = std::make_unique_for_overwrite<std::uint8_t[]>(rgb_rows_bytes);
    const frame_mosaic mosaic(frame);
    row_assembly assembly(mosaic, gains, rows.get());
    const lab_support lab{builtin_cube_root_table(), build_cam_to_xyz(camera_matrix)};
    const auto tiles = static_cast<std::uint32_t>(tile_origins().size());
    const std::uint32_t workers =
        threads != 0 ? std::min(threads, tiles) : default_worker_count(tiles);
    png_result result;
    run_tile_rows(mosaic, lab, assembly, workers, [&] {
        result = write([&assembly](std::uint32_t row) { return assembly.finished_row(row); });
    });
    return result;
}

}  // namespace

std::vector<std::uint8_t> render_rgb_rows(raw_frame frame, const flat_field& gains) {
    image_plane plane;
    place_mosaic(frame, plane);
    demosaic_ahd(plane);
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

png_result write_converted_png(std::FILE* stream, raw_frame frame, const flat_field& gains,
                               std::uint32_t threads) {
    return write_converted(frame, gains, threads, [stream](const row_supplier& row) {
        return write_rgb_png(stream, row);
    });
}

png_bytes convert_to_png_in_memory(raw_frame frame, const flat_field& gains,
                                   std::uint32_t threads) {
    return in_memory([frame, &gains, threads](std::vector<std::uint8_t>& bytes) {
        return write_converted(frame, gains, threads, [&bytes](const row_supplier& row) {
            return write_rgb_png(bytes, row);
        });
    });
}

}  // namespace zel
