// Adaptive homogeneity-directed demosaicing of the mosaic plane: the public calls, the tiles and
// the bounds of the four steps within a tile, which the plain steps, the row pipeline and the
// converter's row assembly all take from here.
#pragma once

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

// Averages, for every cell within `border` of the frame edge, each missing channel over the
// cell's 3 x 3 neighbourhood. Cells further in are left as they are.
void fill_border(image_plane& plane, std::uint32_t border);

struct demosaic_options {
    // Threads for the tiles; 0: one per core, no more than there are tiles.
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
