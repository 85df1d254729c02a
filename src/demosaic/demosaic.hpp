// Adaptive homogeneity-directed demosaicing of the mosaic plane, in place.
#pragma once

#include <cstdint>

#include "demosaic/colour.hpp"
#include "driver/frame.hpp"

namespace zel {

// Width of the band that fill_border completes by neighbour averaging; the tiles write the rest.
inline constexpr std::uint32_t BORDER_WIDTH = 5;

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
