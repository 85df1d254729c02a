// Adaptive homogeneity-directed demosaicing of the mosaic plane: the public calls, the tiles and
// the bounds of the four steps within a tile, which the plain steps, the row pipeline and the
// converter's row assembly all take from here.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>

#include "core/frame.hpp"
#include "demosaic/colour.hpp"

namespace zel {

// Width of the band that fill_border completes by neighbour averaging; the tiles write the rest.
inline constexpr std::uint32_t BORDER_WIDTH = 5;

// Every value a tile writes back is computed from cells inside the tile, so the picture does not
// depend on the size; 256 keeps the plain version's work block near 1.7 MB.
inline constexpr std::uint32_t TILE_SIZE = 256;
// Consecutive tiles overlap by six cells, the reach of the steps beyond the written block.
inline constexpr std::uint32_t TILE_STEP = TILE_SIZE - 6;
inline constexpr std::uint32_t FIRST_TILE_ORIGIN = 2;
inline constexpr std::size_t TILE_CELLS = std::size_t{TILE_SIZE} * TILE_SIZE;

inline constexpr std::uint32_t HORIZONTAL = 0;
inline constexpr std::uint32_t VERTICAL = 1;
inline constexpr std::uint32_t DIRECTION_COUNT = 2;

// Frame row and column of tile cell (0, 0).
struct tile_origin {
    std::uint32_t top = 0;
    std::uint32_t left = 0;
    friend bool operator==(const tile_origin&, const tile_origin&) = default;
};

// Tiles along one frame extent: origins from FIRST_TILE_ORIGIN, TILE_STEP apart, while they
// start inside the interior.
constexpr std::uint32_t tiles_along(std::uint32_t extent) {
    return (extent - BORDER_WIDTH - FIRST_TILE_ORIGIN + TILE_STEP - 1) / TILE_STEP;
}

inline constexpr std::uint32_t TILE_COUNT = tiles_along(frame_height) * tiles_along(frame_width);

// The tile origins of the frame in the order of the plain loop: rows of tiles top to bottom,
// left to right within a row. Tiles are numbered in this order everywhere.
constexpr std::array<tile_origin, TILE_COUNT> tile_origins() {
    std::array<tile_origin, TILE_COUNT> origins{};
    std::size_t n = 0;
    for (std::uint32_t r = 0; r < tiles_along(frame_height); ++r) {
        for (std::uint32_t c = 0; c < tiles_along(frame_width); ++c) {
            origins[n++] = {FIRST_TILE_ORIGIN + r * TILE_STEP, FIRST_TILE_ORIGIN + c * TILE_STEP};
        }
    }
    return origins;
}

// End (exclusive, tile-relative) of a step's rows or columns: the step's own bound within the
// tile, cut where the frame bound for that step lies closer.
constexpr std::uint32_t tile_range_end(std::uint32_t origin, std::uint32_t tile_end,
                                       std::uint32_t frame_end) {
    return frame_end - origin < tile_end ? frame_end - origin : tile_end;
}

// The four steps of a tile in the order they run.
enum class tile_step : std::uint32_t { green, red_blue, homogeneity, select };

// Rows or columns [first, end) of a tile, tile-relative, that a step computes.
struct step_range {
    std::uint32_t first;
    std::uint32_t end;
};

// Each step reads one cell around what the step before it computed, so it starts one cell
// further in and ends one cell earlier, in the tile and towards the frame edge; the last one
// stops at the border band.
constexpr step_range step_range_of(tile_step step, std::uint32_t origin, std::uint32_t extent) {
    const auto k = static_cast<std::uint32_t>(step);
    return {k, tile_range_end(origin, TILE_SIZE - k, extent - (k + 2))};
}
static_assert(
    tile_origins().back().top +
            step_range_of(tile_step::select, tile_origins().back().top, frame_height).end ==
        frame_height - BORDER_WIDTH,
    "the last row of tiles writes back down to the border band");

// A piece of the tile loop that one thread takes at a time: rows [rows.first, rows.end) of a
// tile's selection step, tile-relative. Each band computes the rows of the earlier steps around
// it that it reads, so a band's values do not depend on where the tile is cut.
struct tile_band {
    std::uint32_t tile = 0;
    step_range rows{};
};

// Bands are no lower than this, so that the rows recomputed around each stay a small part.
inline constexpr std::uint32_t MIN_BAND_ROWS = 16;
inline constexpr std::size_t MAX_BANDS =
    std::size_t{TILE_COUNT} * ((TILE_SIZE + MIN_BAND_ROWS - 1) / MIN_BAND_ROWS);

struct band_split {
    std::array<tile_band, MAX_BANDS> bands{};
    std::uint32_t count = 0;
};

// Every tile cut into bands of `band_rows` selection rows (at least MIN_BAND_ROWS; 0: whole
// tiles), the last band of a tile taking what is left. Ordered by their first frame row, then
// left to right: taken in this order, the top of the picture is finished first.
constexpr band_split split_tiles(std::uint32_t band_rows) {
    band_split split;
    const std::uint32_t across = tiles_along(frame_width);
    for (std::uint32_t r = 0; r < tiles_along(frame_height); ++r) {
        const tile_origin first_in_row = tile_origins()[r * across];
        const step_range rows = step_range_of(tile_step::select, first_in_row.top, frame_height);
        const std::uint32_t height =
            band_rows == 0 ? rows.end - rows.first : std::max(band_rows, MIN_BAND_ROWS);
        for (std::uint32_t top = rows.first; top < rows.end; top += height) {
            const std::uint32_t end = rows.end - top < height ? rows.end : top + height;
            for (std::uint32_t c = 0; c < across; ++c) {
                split.bands[split.count++] = {r * across + c, {top, end}};
            }
        }
    }
    return split;
}
static_assert(split_tiles(0).count == TILE_COUNT);

// Averages, for every cell within `border` of the frame edge, each missing channel over the
// cell's 3 x 3 neighbourhood. Cells further in are left as they are.
void fill_border(image_plane& plane, std::uint32_t border);

struct demosaic_options {
    // Threads for the tiles, the caller's included (1: the caller alone, no thread started); 0:
    // one per online core. The command lines pass the CPUs the process may use.
    std::uint32_t threads = 0;
};

// Completes red, green and blue at every cell of a plane that holds only the mosaic, with the
// built-in companding table and cam_to_xyz from camera_matrix. The tiles run concurrently, row
// by row; the result is that of demosaic_ahd_reference, bit for bit.
void demosaic_ahd(image_plane& plane, const demosaic_options& options = {});

// The same with the caller's tables, for another camera matrix.
void demosaic_ahd(image_plane& plane, const colour_tables& tables,
                  const demosaic_options& options = {});

// The plain version the fast one is tested against: one thread, one tile after another, each
// step over the whole tile.
void demosaic_ahd_reference(image_plane& plane, const colour_tables& tables);

}  // namespace zel
