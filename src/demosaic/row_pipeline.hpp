// The fast demosaic: the tile loop run row by row. The four steps of a tile form a pipeline over
// its rows, so a worker needs only a few rows of scratch, and each row of the interior is final
// as soon as the tile reaches it. Same tiles, ranges and arithmetic as the plain steps, so the
// same values. The mosaic comes from a source and the selection goes to a sink, so that the
// converter can run it straight from the frame bytes to its output rows.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>

#include "core/frame.hpp"
#include "demosaic/colour.hpp"
#include "demosaic/demosaic.hpp"
#include "demosaic/tile_pool.hpp"

namespace zel {

// What the CIELab conversion reads: the companding table and the camera-to-XYZ matrix.
struct lab_support {
    const float* cube_root_table;
    colour_matrix cam_to_xyz;
};

// Gives the tile steps the mosaic: each site's own-channel sample.
class mosaic_source {
  public:
    // Samples of frame row `row`, columns first .. first + count - 1, into out[0 .. count - 1].
    virtual void load_row(std::uint32_t row, std::uint32_t first, std::uint32_t count,
                          std::uint16_t* out) const = 0;

  protected:
    ~mosaic_source() = default;
};

// The mosaic straight from a raw frame, without an image plane: each site's own-channel sample
// is its frame byte. The sample call serves the border cells' window means.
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

// Selected values of one row of a tile's interior block.
struct selected_row {
    std::uint32_t row;    // frame row
    std::uint32_t first;  // frame column of element 0
    std::uint32_t count;
    const std::uint16_t* red;
    const std::uint16_t* green;
    const std::uint16_t* blue;
};

// Takes the write-back of the tiles, row by row in rising order within each band; `band` is the
// band's index in its split.
class selection_sink {
  public:
    virtual void write(std::uint32_t band, const selected_row& values) = 0;

  protected:
    ~selection_sink() = default;
};

// Rows of one pipeline stage that are alive at once: a step reads the row it is on and its two
// neighbours while the step before it writes the next.
inline constexpr std::uint32_t ROW_RING = 4;
// The homogeneity step reads the differences to the rows above and below.
inline constexpr std::uint32_t DIFFERENCE_RING = 2;
// The green step reads two rows above and below the one it computes.
inline constexpr std::uint32_t MOSAIC_RING = 8;
// Mosaic rows reach two columns left and right of the tile.
inline constexpr std::uint32_t MOSAIC_MARGIN = 2;

template <typename T>
using tile_row = std::array<T, TILE_SIZE>;
template <typename T>
using row_ring = std::array<std::array<tile_row<T>, ROW_RING>, DIRECTION_COUNT>;

// One worker's scratch, about 52 KiB: a few rows of each step's output per direction.
struct tile_row_buffer {
    std::array<std::array<std::uint16_t, TILE_SIZE + 2 * MOSAIC_MARGIN>, MOSAIC_RING> mosaic;
    row_ring<std::uint16_t> green;              // the candidate's green, measured at green sites
    row_ring<std::int32_t> colour_minus_green;  // own sample minus candidate green
    row_ring<std::uint16_t> red;
    row_ring<std::uint16_t> blue;
    row_ring<std::int16_t> lightness;
    row_ring<std::int16_t> a;
    row_ring<std::int16_t> b;
    // Differences of each candidate between neighbouring sites: to the next site along the row,
    // and to the row below for the last two rows.
    std::array<tile_row<std::uint32_t>, DIRECTION_COUNT> along_lightness;
    std::array<tile_row<std::uint32_t>, DIRECTION_COUNT> along_chroma;
    std::array<std::array<tile_row<std::uint32_t>, DIFFERENCE_RING>, DIRECTION_COUNT>
        down_lightness;
    std::array<std::array<tile_row<std::uint32_t>, DIFFERENCE_RING>, DIRECTION_COUNT> down_chroma;
    row_ring<std::uint8_t> homogeneity;
    std::array<tile_row<std::uint16_t>, 3> selected;  // red, green, blue of the row written back
};

std::unique_ptr<tile_row_buffer> make_tile_row_buffer();

// Runs every step of one band on the calling thread and hands each finished row to `sink`,
// labelled with `label`.
void process_tile_band(const mosaic_source& source, const lab_support& lab, const tile_band& band,
                       std::uint32_t label, selection_sink& sink, tile_row_buffer& work);

// Runs one band that no thread has taken yet on the calling thread; false when none is left.
using take_band = std::function<bool()>;

// Band height of a pool: small enough that 15 threads find work, high enough that the rows each
// band recomputes around it stay a few per cent.
inline constexpr std::uint32_t POOL_BAND_ROWS = 64;

// How finely `threads` threads split the tiles: one thread takes whole tiles, which recomputes
// nothing.
std::uint32_t band_rows_for(std::uint32_t threads);

// Every band of `split` through the pipeline, each finished row handed to `sink` labelled with
// the band's index in the split. `workers` threads are started (0: none), with a buffer each,
// while the calling thread does `caller_job`, which may take bands itself rather than wait for
// a row; the caller then takes every band still left. When threads cannot be started, those
// that do run share the bands with the caller.
void run_tile_rows(const mosaic_source& source, const lab_support& lab, selection_sink& sink,
                   const band_split& split, std::uint32_t workers,
                   const std::function<void(const take_band&)>& caller_job,
                   const thread_starter& start = start_thread);

}  // namespace zel
