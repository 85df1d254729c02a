// The row pipeline's adapters to the image plane, for demosaic_ahd: the mosaic read from the
// plane's own-channel slots, the selection written back into its other two.
#pragma once

#include <cstdint>

#include "core/frame.hpp"
#include "demosaic/row_pipeline.hpp"

namespace zel {

// The own-channel sample of each site, read from its slot of the plane.
class plane_mosaic final : public mosaic_source {
  public:
    explicit plane_mosaic(const image_plane& plane) : plane_(plane) {}
    void load_row(std::uint32_t row, std::uint32_t first, std::uint32_t count,
                  std::uint16_t* out) const override;

  private:
    const image_plane& plane_;
};

// Writes the selection into the plane's two other slots of each cell. The own slot already holds
// the value both candidates carry, and leaving it alone keeps it free for the neighbouring tiles
// that read it meanwhile.
class plane_write_back final : public selection_sink {
  public:
    explicit plane_write_back(image_plane& plane) : plane_(plane) {}
    void write(std::uint32_t tile, const selected_row& values) override;

  private:
    image_plane& plane_;
};

}  // namespace zel
