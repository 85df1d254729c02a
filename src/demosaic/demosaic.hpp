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

// Completes red, green and blue at every cell of a plane that holds only the mosaic, with
// colour tables built from camera_matrix.
void demosaic_ahd(image_plane& plane);

// The same with the caller's tables, for another camera matrix.
void demosaic_ahd(image_plane& plane, const colour_tables& tables);

}  // namespace zel
