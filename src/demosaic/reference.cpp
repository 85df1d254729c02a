// The plain tile loop: one work block, one tile after another, each step over the whole tile.
#include "demosaic/reference.hpp"

namespace zel {

std::unique_ptr<work_buffer> make_work_buffer() {
    return std::make_unique_for_overwrite<work_buffer>();
}

void process_tile(image_plane& plane, const colour_tables& tables, tile_origin origin,
                  work_buffer& work) {
    build_green_candidates(plane, origin, work);
    build_red_blue_candidates(plane, tables, origin, work);
    build_homogeneity_maps(origin, work);
    select_and_write_back(work, origin, plane);
}

void run_tiles(image_plane& plane, const colour_tables& tables,
               std::span<const tile_origin> origins, work_buffer& work) {
    for (const tile_origin origin : origins) process_tile(plane, tables, origin, work);
}

void demosaic_ahd_reference(image_plane& plane, const colour_tables& tables) {
    fill_border(plane, BORDER_WIDTH);
    const std::unique_ptr<work_buffer> work = make_work_buffer();
    run_tiles(plane, tables, tile_origins(), *work);
}

}  // namespace zel
