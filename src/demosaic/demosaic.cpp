#include "demosaic/demosaic.hpp"

#include <algorithm>

#include "demosaic/tile_pool.hpp"
#include "demosaic/tile_rows.hpp"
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

void demosaic_ahd_reference(image_plane& plane, const colour_tables& tables) {
    fill_border(plane, BORDER_WIDTH);
    const std::unique_ptr<work_buffer> work = make_work_buffer();
    run_tiles(plane, tables, tile_origins(), *work);
}

namespace {

std::uint32_t worker_count(const demosaic_options& options) {
    const auto tiles = static_cast<std::uint32_t>(tile_origins().size());
    return options.threads != 0 ? std::min(options.threads, tiles) : default_worker_count(tiles);
}

// The border band is the calling thread's share while the workers run the tiles: it writes only
// the band's other slots, which no tile reads or writes.
void demosaic_with(image_plane& plane, const lab_support& lab, const demosaic_options& options) {
    const plane_mosaic source(plane);
    plane_write_back sink(plane);
    run_tile_rows(source, lab, sink, worker_count(options), caller_role::takes_tiles_after_job,
                  [&plane] { fill_border(plane, BORDER_WIDTH); });
}

}  // namespace

void demosaic_ahd(image_plane& plane, const colour_tables& tables,
                  const demosaic_options& options) {
    demosaic_with(plane, {tables.cube_root_table.data(), tables.cam_to_xyz}, options);
}

void demosaic_ahd(image_plane& plane, const demosaic_options& options) {
    demosaic_with(plane, {builtin_cube_root_table(), build_cam_to_xyz(camera_matrix)}, options);
}

}  // namespace zel
