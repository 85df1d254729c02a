#include "demosaic/demosaic.hpp"

#include "demosaic/tiles.hpp"

namespace zel {

std::unique_ptr<work_buffer> make_work_buffer() {
    return std::make_unique_for_overwrite<work_buffer>();
}

std::vector<tile_origin> tile_origins() {
    std::vector<tile_origin> origins;
    for (std::uint32_t top = FIRST_TILE_ORIGIN; top < frame_height - BORDER_WIDTH;
         top += TILE_STEP) {
        for (std::uint32_t left = FIRST_TILE_ORIGIN; left < frame_width - BORDER_WIDTH;
             left += TILE_STEP) {
            origins.push_back({top, left});
        }
    }
    return origins;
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

void demosaic_ahd(image_plane& plane, const colour_tables& tables) {
    fill_border(plane, BORDER_WIDTH);
    const std::unique_ptr<work_buffer> work = make_work_buffer();
    run_tiles(plane, tables, tile_origins(), *work);
}

void demosaic_ahd(image_plane& plane) {
    demosaic_ahd(plane, make_colour_tables(camera_matrix));
}

}  // namespace zel
