#include "convert/conversion.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <new>
#include <thread>

#include "core/fault.hpp"
#include "demosaic/border.hpp"
#include "demosaic/demosaic.hpp"
#include "demosaic/row_pipeline.hpp"
#include "demosaic/tile_pool.hpp"
#include "output/fits_writer.hpp"
#include "output/quantise.hpp"
#include "output/tiff_writer.hpp"

namespace zel {

namespace {

// Rows [first_row, end_row) by columns [first_col, end_col) of the frame.
struct frame_block {
    std::uint32_t first_row, end_row, first_col, end_col;
};

// A band's write-back block: its rows and the columns of its tile's selection step.
frame_block write_back_block(const tile_band& band) {
    const tile_origin origin = tile_origins()[band.tile];
    const step_range cols = step_range_of(tile_step::select, origin.left, frame_width);
    return {origin.top + band.rows.first, origin.top + band.rows.end, origin.left + cols.first,
            origin.left + cols.end};
}

// The block widened over the border band where it meets it: the bands' shares cover the
// frame exactly once.
frame_block share_of(const frame_block& block) {
    const auto widen_first = [](std::uint32_t first) { return first == BORDER_WIDTH ? 0 : first; };
    const auto widen_end = [](std::uint32_t end, std::uint32_t extent) {
        return end == extent - BORDER_WIDTH ? extent : end;
    };
    return {widen_first(block.first_row), widen_end(block.end_row, frame_height),
            widen_first(block.first_col), widen_end(block.end_col, frame_width)};
}

// The output rows, filled as they become final. Each worker quantises the rows of its band as it
// finishes them, together with the border cells of the band's share, and says how far it has
// got; the encoder takes a row once every band whose share crosses it has passed.
class row_assembly final : public selection_sink {
  public:
    row_assembly(const frame_mosaic& mosaic, gain_span gains, std::uint8_t* rows,
                 sample_depth depth, const band_split& split)
        : mosaic_(mosaic), gains_(gains), rows_(rows), depth_(depth), bands_(split.count) {
        for (std::uint32_t b = 0; b < bands_; ++b) {
            blocks_[b] = write_back_block(split.bands[b]);
            shares_[b] = share_of(blocks_[b]);
            rows_done_[b] = 0;
        }
    }

    void write(std::uint32_t band, const selected_row& values) override {
        const frame_block& block = blocks_[band];
        const frame_block& share = shares_[band];
        const std::uint32_t row = values.row;
        if (row == block.first_row) {
            complete_border({share.first_row, row, share.first_col, share.end_col});
        }
        std::array<std::uint16_t, rgb_row_bytes> line;
        std::uint16_t* at = border_values(row, share.first_col, block.first_col, line.data());
        interleave_channels(values.red, values.green, values.blue, values.count, at);
        border_values(row, block.end_col, share.end_col,
                      at + std::size_t{values.count} * colour_count);
        quantise(row, share.first_col, share.end_col, line.data());
        std::uint32_t done = row + 1;
        if (done == block.end_row) {
            complete_border({done, share.end_row, share.first_col, share.end_col});
            done = share.end_row;
        }
        rows_done_[band].store(done, std::memory_order_release);
    }

    // Row `row` once final; until then the encoder takes bands itself, and waits only when
    // every band has been taken. It yields rather than sleeps: waking a sleeping thread took
    // over a millisecond on the benchmark machine (a virtual one), longer than the wait itself.
    const std::uint8_t* finished_row(std::uint32_t row, const take_band& take) const {
        for (std::uint32_t b = 0; b < bands_; ++b) {
            if (row < shares_[b].first_row || row >= shares_[b].end_row) continue;
            while (rows_done_[b].load(std::memory_order_acquire) <= row) {
                if (!take()) std::this_thread::yield();
            }
        }
        return rows_ + std::size_t{row} * row_bytes_of(depth_);
    }

  private:
    // Channels of columns [first, end) of a row, interleaved, into `out`.
    void quantise(std::uint32_t row, std::uint32_t first, std::uint32_t end,
                  const std::uint16_t* values) {
        const std::size_t at = (std::size_t{row} * frame_width + first) * colour_count;
        const std::size_t count = std::size_t{end - first} * colour_count;
        if (depth_ == sample_depth::sixteen) {
            quantise_channels_16(values, gains_.data() + at, rows_ + 2 * at, count);
        } else {
            quantise_channels(values, gains_.data() + at, rows_ + at, count);
        }
    }

    // The colours of border cells (row, first .. end - 1), as fill_border completes a zeroed,
    // placed plane: own sample, window means elsewhere. Returns the end of what it wrote.
    std::uint16_t* border_values(std::uint32_t row, std::uint32_t first, std::uint32_t end,
                                 std::uint16_t* out) const {
        for (std::uint32_t col = first; col < end; ++col, out += colour_count) {
            const rgb_value colours = border_cell_colours(mosaic_, row, col);
            for (std::uint32_t k = 0; k < colour_count; ++k) out[k] = colours[k];
        }
        return out;
    }

    void complete_border(const frame_block& cells) {
        std::array<std::uint16_t, rgb_row_bytes> line;
        for (std::uint32_t row = cells.first_row; row < cells.end_row; ++row) {
            border_values(row, cells.first_col, cells.end_col, line.data());
            quantise(row, cells.first_col, cells.end_col, line.data());
        }
    }

    const frame_mosaic& mosaic_;
    const gain_span gains_;
    std::uint8_t* const rows_;
    const sample_depth depth_;
    const std::uint32_t bands_;
    std::array<frame_block, MAX_BANDS> blocks_{};
    std::array<frame_block, MAX_BANDS> shares_{};
    std::array<std::atomic<std::uint32_t>, MAX_BANDS> rows_done_;  // row after the last final one
};

// Room for the largest PNG of a frame, so that the vector grows at most once.
constexpr std::size_t png_capacity(sample_depth depth) {
    return rows_bytes_of(depth) + rows_bytes_of(depth) / 8;
}

png_bytes in_memory(const std::function<png_result(std::vector<std::uint8_t>&)>& write,
                    sample_depth depth = sample_depth::eight) {
    png_bytes png;
    png.bytes.reserve(png_capacity(depth));
    png.result = write(png.bytes);
    if (png.result.failure != conversion_failure::none) png.bytes.clear();
    return png;
}

// The encoder of the options' format over the rows as they come, appended to `bytes`.
png_result encode_rows(std::vector<std::uint8_t>& bytes, const row_supplier& row,
                       sample_depth depth, const conversion_options& options) {
    switch (options.format) {
        case picture_format::tiff:
            return write_rgb_tiff(bytes, row, depth, options.notes);
        case picture_format::fits:
            return write_rgb_fits(bytes, row, depth, options.notes);
        case picture_format::png:
            break;
    }
    return write_rgb_png(bytes, row, depth, options.compression);
}

// A picture made in memory handed to the output's stream: the errno of a write that did not take
// it all, as the PNG's stream writes report one.
png_result write_to_stream(std::FILE* stream, const png_bytes& picture) {
    if (picture.result.failure != conversion_failure::none) return picture.result;
    errno = 0;
    const std::size_t done = std::fwrite(picture.bytes.data(), 1, picture.bytes.size(), stream);
    if (done == picture.bytes.size() && std::ferror(stream) == 0) return {};
    return {conversion_failure::png_library, {}, errno != 0 ? errno : EIO};
}

// One worker demosaics a frame many times faster than the encoder takes its rows, and the
// encoder takes bands itself while it waits; each further thread only costs CPU time (a whole
// process on a natural frame: 129 ms of CPU with two workers, 151 ms with fourteen).
constexpr std::uint32_t CONVERSION_WORKERS = 2;

// Threads of a conversion, the encoder's included, when the caller does not say.
std::uint32_t thread_count(std::uint32_t threads) {
    return threads != 0 ? threads : online_cores();
}

// Runs the bands on the pool while `write` encodes the rows they finish. The encoder keeps one
// CPU busy throughout, the others take the bands, and the encoder takes one itself rather than
// wait for its rows. With one CPU no thread starts: the encoder runs each tile as it needs its
// rows.
// The rows are assembled in `into` where the caller gives them (rows_bytes_of the depth).
png_result write_converted(raw_frame frame, gain_span gains, std::uint32_t threads,
                           sample_depth depth,
                           const std::function<png_result(const row_supplier&)>& write,
                           std::span<std::uint8_t> into = {}) {
    std::unique_ptr<std::uint8_t[]> own_rows;
    if (into.empty()) {
        allocation_point(fault_point::rows);
        own_rows = std::make_unique_for_overwrite<std::uint8_t[]>(rows_bytes_of(depth));
    }
    std::uint8_t* const rows = into.empty() ? own_rows.get() : into.data();
    const frame_mosaic mosaic(frame);
    const std::uint32_t cpus = thread_count(threads);
    const band_split split = split_tiles(band_rows_for(cpus));
    row_assembly assembly(mosaic, gains, rows, depth, split);
    const lab_support lab{builtin_cube_root_table(), build_cam_to_xyz(camera_matrix)};
    const std::uint32_t workers = std::min({cpus - 1, CONVERSION_WORKERS, split.count});
    allocation_point(fault_point::work_block);  // the bands' scratch, taken by run_tile_rows
    png_result result;
    run_tile_rows(mosaic, lab, assembly, split, workers, [&](const take_band& take) {
        result = write([&](std::uint32_t row) { return assembly.finished_row(row, take); });
    });
    return result;
}

// The checks and the pipeline behind every conversion, with the exceptions of the allocations
// still to be turned into a failure.
conversion_result convert_checked(const conversion_input& input, std::FILE* stream) {
    const std::optional<raw_frame> frame = frame_of(input.raw);
    if (!frame) return {conversion_failure::short_frame, {}, {}};
    if (input.gain_file && !holds_flat_field(input.gain_file->size())) {
        return {conversion_failure::short_flat_field, {}, {}};
    }
    const run_gains gains(input.gain_file);
    const conversion_options& options = input.options;
    std::unique_ptr<std::uint8_t[]> dark_taken;
    raw_frame picture = *frame;
    if (options.dark) {
        dark_taken = std::make_unique_for_overwrite<std::uint8_t[]>(raw_frame_bytes);
        const std::span<std::uint8_t, raw_frame_bytes> sites{dark_taken.get(), raw_frame_bytes};
        subtract_dark(*frame, *options.dark, sites);
        picture = sites;
    }
    if (!input.rows.empty()) {
        // Each row waited for in turn, as the encoder would take it, and left where it is.
        const png_result done = write_converted(
            picture, gains.view(), input.threads, options.depth,
            [](const row_supplier& row) {
                for (std::uint32_t r = 0; r < frame_height; ++r) row(r);
                return png_result{};
            },
            input.rows.first(rows_bytes_of(options.depth)));
        return {done.failure, {}, {}, done.error};
    }
    if (stream == nullptr || options.format != picture_format::png) {
        png_bytes png = in_memory(
            [&](std::vector<std::uint8_t>& bytes) {
                return write_converted(picture, gains.view(), input.threads, options.depth,
                                       [&bytes, &options](const row_supplier& row) {
                                           return encode_rows(bytes, row, options.depth, options);
                                       });
            },
            options.depth);
        if (stream != nullptr) {
            // libtiff and CFITSIO seek back over what they wrote: made whole first, then written.
            const png_result written = write_to_stream(stream, png);
            return {written.failure, written.reason, {}, written.error};
        }
        return {png.result.failure, std::move(png.result.reason), std::move(png.bytes),
                png.result.error};
    }
    png_result png =
        write_converted(picture, gains.view(), input.threads, options.depth,
                        [stream, &options](const row_supplier& row) {
                            return write_rgb_png(stream, row, options.depth, options.compression);
                        });
    return {png.failure, std::move(png.reason), {}, png.error};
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
    return encode_png_in_memory(rows, sample_depth::eight);
}

png_bytes encode_png_in_memory(std::span<const std::uint8_t> rows, sample_depth depth,
                               png_compression compression) {
    return in_memory(
        [rows, depth, compression](std::vector<std::uint8_t>& bytes) {
            return write_rgb_png(
                bytes,
                [rows, depth](std::uint32_t r) { return rows.data() + r * row_bytes_of(depth); },
                depth, compression);
        },
        depth);
}

png_bytes encode_picture_in_memory(std::span<const std::uint8_t> rows, sample_depth depth,
                                   const conversion_options& options) {
    return in_memory(
        [rows, depth, &options](std::vector<std::uint8_t>& bytes) {
            return encode_rows(
                bytes,
                [rows, depth](std::uint32_t r) { return rows.data() + r * row_bytes_of(depth); },
                depth, options);
        },
        depth);
}

png_bytes convert_to_png_in_memory(raw_frame frame, gain_span gains, std::uint32_t threads,
                                   sample_depth depth, png_compression compression) {
    return in_memory(
        [frame, gains, threads, depth, compression](std::vector<std::uint8_t>& bytes) {
            return write_converted(frame, gains, threads, depth,
                                   [&bytes, depth, compression](const row_supplier& row) {
                                       return write_rgb_png(bytes, row, depth, compression);
                                   });
        },
        depth);
}

conversion_result convert_frame(const conversion_input& input, std::FILE* stream) {
    try {
        return convert_checked(input, stream);
    } catch (const std::bad_alloc&) {
        return {conversion_failure::out_of_memory, {}, {}};
    }
}

}  // namespace zel
