#include "demosaic/demosaic.hpp"

namespace zel {

void fill_border(image_plane& /*plane*/, std::uint32_t /*border*/) {}

void demosaic_ahd(image_plane& /*plane*/) {}

}  // namespace zel
