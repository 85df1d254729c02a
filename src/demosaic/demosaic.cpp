#include "demosaic/demosaic.hpp"

#include <algorithm>

#include "demosaic/plane_rows.hpp"
#include "demosaic/reference.hpp"
#include "demosaic/row_pipeline.hpp"
#include "demosaic/tile_pool.hpp"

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

namespace {

std::uint32_t worker_count(const demosaic_options& options) {
    return options.threads != 0 ? std::min(options.threads, TILE_COUNT)
                                : default_worker_count(TILE_COUNT);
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
