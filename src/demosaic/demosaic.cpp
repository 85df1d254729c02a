#include "demosaic/demosaic.hpp"

#include <algorithm>

#include "demosaic/plane_rows.hpp"
#include "demosaic/row_pipeline.hpp"
#include "demosaic/tile_pool.hpp"

namespace zel {

namespace {

std::uint32_t thread_count(const demosaic_options& options) {
    return options.threads != 0 ? options.threads : online_cores();
}

// The border band is the calling thread's share while the workers run the bands: it writes only
// the band's other slots, which no tile reads or writes.
void demosaic_with(image_plane& plane, const lab_support& lab, const demosaic_options& options) {
    const plane_mosaic source(plane);
    plane_write_back sink(plane);
    const std::uint32_t threads = thread_count(options);
    const band_split split = split_tiles(band_rows_for(threads));
    run_tile_rows(source, lab, sink, split, std::min(threads, split.count) - 1,
                  [&plane](const take_band&) { fill_border(plane, BORDER_WIDTH); });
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
