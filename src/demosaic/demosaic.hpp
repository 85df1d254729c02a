// Adaptive homogeneity-directed demosaicing of the mosaic plane, in place.
#pragma once

#include <cstdint>

#include "driver/frame.hpp"

namespace zel {

// Width of the band that fill_border completes by neighbour averaging; the tiles write the rest.
inline constexpr std::uint32_t BORDER_WIDTH = 5;

// Averages, for every cell within `border` of the frame edge, each missing channel over the
// cell's 3 x 3 neighbourhood. Cells further in are left as they are.
void fill_border(image_plane& plane, std::uint32_t border);

// Completes red, green and blue at every cell of a plane that holds only the mosaic.
void demosaic_ahd(image_plane& plane);

}  // namespace zel
