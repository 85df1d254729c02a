// The plain demosaic that the fast one is tested against: one work block a tile, each step over
// the whole tile before the next one starts.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "core/frame.hpp"
#include "demosaic/colour.hpp"
#include "demosaic/demosaic.hpp"

namespace zel {

// Tile-relative cell (row, col) of every plane below; the stride is TILE_SIZE even where the
// frame edge cuts the tile short.
constexpr std::size_t tile_index(std::uint32_t row, std::uint32_t col) {
    return std::size_t{row} * TILE_SIZE + col;
}

// One contiguous block, about 1.7 MB whatever the frame size; the first index of every array is the
// direction. Nothing in it needs clearing between tiles except homogeneity_maps, which its own step
// clears.
struct work_buffer {
    std::array<std::array<rgb_value, TILE_CELLS>, DIRECTION_COUNT> rgb_candidates;
    std::array<std::array<lab_triple, TILE_CELLS>, DIRECTION_COUNT> lab_candidates;
    std::array<std::array<std::uint8_t, TILE_CELLS>, DIRECTION_COUNT> homogeneity_maps;
};
static_assert(sizeof(work_buffer) == 26 * TILE_CELLS, "the three arrays without padding");

// Uninitialised: every element a step reads was written earlier in the same tile.
std::unique_ptr<work_buffer> make_work_buffer();

// The green of both directions at the sites that are not green.
void build_green_candidates(const image_plane& plane, tile_origin origin, work_buffer& work);

// Red, blue and the site's own channel of both candidates, then their CIELab values.
void build_red_blue_candidates(const image_plane& plane, const colour_tables& tables,
                               tile_origin origin, work_buffer& work);

// Per candidate cell, how many of its four neighbours lie within the cell's tolerances.
void build_homogeneity_maps(tile_origin origin, work_buffer& work);

enum class selection { mean, horizontal, vertical };

// What the write-back takes at tile cell (row, col), from its homogeneity window.
selection select_at(const work_buffer& work, std::uint32_t row, std::uint32_t col);

// Writes slots 0-2 of the tile's interior block into the plane; reads nothing of the plane.
void select_and_write_back(const work_buffer& work, tile_origin origin, image_plane& plane);

// All four steps of one tile.
void process_tile(image_plane& plane, const colour_tables& tables, tile_origin origin,
                  work_buffer& work);

// The tiles in the order given; the result does not depend on that order.
void run_tiles(image_plane& plane, const colour_tables& tables,
               std::span<const tile_origin> origins, work_buffer& work);

}  // namespace zel
