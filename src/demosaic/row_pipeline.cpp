// The tile pipeline over rows and the scheduling of the tiles on the pool.
#include "demosaic/row_pipeline.hpp"

#include <algorithm>

#include "demosaic/row_kernels.hpp"
#include "demosaic/tile_pool.hpp"

namespace zel {

namespace {

// Ends (exclusive, tile-relative) of each step's rows or columns in a tile; the steps start at
// the rows and columns the pipeline's indices below assume.
struct step_ends {
    std::uint32_t green, red_blue, homogeneity, select;
};

step_ends ends_of(std::uint32_t origin, std::uint32_t extent) {
    static_assert(step_range_of(tile_step::green, 0, frame_width).first == 0 &&
                  step_range_of(tile_step::red_blue, 0, frame_width).first == 1 &&
                  step_range_of(tile_step::homogeneity, 0, frame_width).first == 2 &&
                  step_range_of(tile_step::select, 0, frame_width).first == 3);
    return {step_range_of(tile_step::green, origin, extent).end,
            step_range_of(tile_step::red_blue, origin, extent).end,
            step_range_of(tile_step::homogeneity, origin, extent).end,
            step_range_of(tile_step::select, origin, extent).end};
}

// The pipeline over one tile. Step t computes green row t, red, blue and CIELab of row t - 1,
// homogeneity of row t - 2 and the selection of row t - 3: each reads rows that the steps
// before it finished at t or earlier.
class tile_pipeline {
  public:
    tile_pipeline(const mosaic_source& source, const lab_support& lab, tile_origin origin,
                  tile_row_buffer& work)
        : source_(source),
          lab_(lab),
          origin_(origin),
          work_(work),
          rows_(ends_of(origin.top, frame_height)),
          cols_(ends_of(origin.left, frame_width)),
          lab_row_(lab_row_for(lab.cam_to_xyz)) {}

    // The band's selection rows, and around them the rows of the earlier steps that they read:
    // each step one row further out on either side than the step after it, within its range.
    void run(std::uint32_t band, step_range rows, selection_sink& sink) {
        const std::uint32_t green_first = rows.first - 3;
        const std::uint32_t green_end = std::min(rows.end + 3, rows_.green);
        const std::uint32_t red_blue_first = rows.first - 2;
        const std::uint32_t red_blue_end = std::min(rows.end + 2, rows_.red_blue);
        homogeneity_first_ = rows.first - 1;
        const std::uint32_t homogeneity_end = std::min(rows.end + 1, rows_.homogeneity);
        const auto first = static_cast<std::int32_t>(green_first);
        for (std::int32_t r = first - 2; r < first + 2; ++r) load_mosaic(r);
        for (std::uint32_t t = green_first; t < rows.end + 3; ++t) {
            if (t < green_end) {
                load_mosaic(static_cast<std::int32_t>(t) + 2);
                build_green(t);
            }
            if (t >= red_blue_first + 1 && t - 1 < red_blue_end) build_red_blue(t - 1);
            if (t >= homogeneity_first_ + 2 && t - 2 < homogeneity_end) build_homogeneity(t - 2);
            if (t >= rows.first + 3) select(band, t - 3, sink);
        }
    }

  private:
    // Row r of the tile (from -2) as the ring holds it, at tile column 0.
    std::uint16_t* mosaic_row(std::int32_t r) {
        return work_.mosaic[static_cast<std::uint32_t>(r + 2) % MOSAIC_RING].data() + MOSAIC_MARGIN;
    }

    void load_mosaic(std::int32_t r) {
        // Rows the green step reaches stop two short of the frame; the ring holds no more.
        if (r >= static_cast<std::int32_t>(rows_.green) + 2) return;
        source_.load_row(static_cast<std::uint32_t>(static_cast<std::int32_t>(origin_.top) + r),
                         origin_.left - MOSAIC_MARGIN, cols_.green + 2 * MOSAIC_MARGIN,
                         mosaic_row(r) - MOSAIC_MARGIN);
    }

    // Parity of the tile columns whose sites are green in frame row `row`.
    std::uint32_t green_parity(std::uint32_t r) const {
        return colour_at(origin_.top + r, origin_.left) == green ? 0U : 1U;
    }

    void build_green(std::uint32_t r) {
        const auto s = static_cast<std::int32_t>(r);
        const std::uint32_t slot = r % ROW_RING;
        green_row(mosaic_row(s - 2), mosaic_row(s - 1), mosaic_row(s), mosaic_row(s + 1),
                  mosaic_row(s + 2), static_cast<i32>(cols_.green),
                  static_cast<i32>(green_parity(r)), work_.green[HORIZONTAL][slot].data(),
                  work_.green[VERTICAL][slot].data(),
                  work_.colour_minus_green[HORIZONTAL][slot].data(),
                  work_.colour_minus_green[VERTICAL][slot].data());
    }

    void build_red_blue(std::uint32_t r) {
        const std::uint32_t slot = r % ROW_RING;
        const bool red_row = colour_at(origin_.top + r, origin_.left + 1 - green_parity(r)) == red;
        for (std::uint32_t d = 0; d < DIRECTION_COUNT; ++d) {
            const auto& diff = work_.colour_minus_green[d];
            u16* own = (red_row ? work_.red : work_.blue)[d][slot].data();
            u16* other = (red_row ? work_.blue : work_.red)[d][slot].data();
            red_blue_row(mosaic_row(static_cast<std::int32_t>(r)), work_.green[d][slot].data(),
                         diff[(r - 1) % ROW_RING].data(), diff[slot].data(),
                         diff[(r + 1) % ROW_RING].data(), 1, static_cast<i32>(cols_.red_blue),
                         static_cast<i32>(green_parity(r)), own, other);
            lab_row_(work_.red[d][slot].data(), work_.green[d][slot].data(),
                     work_.blue[d][slot].data(), 1, static_cast<i32>(cols_.red_blue),
                     lab_.cube_root_table, lab_.cam_to_xyz, work_.lightness[d][slot].data(),
                     work_.a[d][slot].data(), work_.b[d][slot].data());
        }
    }

    // Differences of candidate d between row r and row r + 1, into ring slot r.
    void measure_down(std::uint32_t d, std::uint32_t r) {
        const std::uint32_t here = r % ROW_RING;
        const std::uint32_t below = (r + 1) % ROW_RING;
        const std::uint32_t slot = r % DIFFERENCE_RING;
        pair_differences(work_.lightness[d][here].data(), work_.a[d][here].data(),
                         work_.b[d][here].data(), work_.lightness[d][below].data(),
                         work_.a[d][below].data(), work_.b[d][below].data(), 2,
                         static_cast<i32>(cols_.homogeneity), work_.down_lightness[d][slot].data(),
                         work_.down_chroma[d][slot].data());
    }

    // Differences of candidate d between each site of row r and the next site.
    void measure_along(std::uint32_t d, std::uint32_t r) {
        const std::uint32_t here = r % ROW_RING;
        const i16* l = work_.lightness[d][here].data();
        const i16* a = work_.a[d][here].data();
        const i16* b = work_.b[d][here].data();
        pair_differences(l, a, b, l + 1, a + 1, b + 1, 1, static_cast<i32>(cols_.homogeneity),
                         work_.along_lightness[d].data(), work_.along_chroma[d].data());
    }

    row_differences differences_at(std::uint32_t d, std::uint32_t r) const {
        const std::uint32_t up = (r - 1) % DIFFERENCE_RING;
        const std::uint32_t down = r % DIFFERENCE_RING;
        return {work_.along_lightness[d].data(),      work_.along_chroma[d].data(),
                work_.down_lightness[d][up].data(),   work_.down_chroma[d][up].data(),
                work_.down_lightness[d][down].data(), work_.down_chroma[d][down].data()};
    }

    void build_homogeneity(std::uint32_t r) {
        const std::uint32_t slot = r % ROW_RING;
        for (std::uint32_t d = 0; d < DIRECTION_COUNT; ++d) {
            // The first row's upper pair has not been measured by a row before it.
            if (r == homogeneity_first_) measure_down(d, r - 1);
            measure_down(d, r);
            measure_along(d, r);
        }
        homogeneity_row(differences_at(HORIZONTAL, r), differences_at(VERTICAL, r), 2,
                        static_cast<i32>(cols_.homogeneity),
                        work_.homogeneity[HORIZONTAL][slot].data(),
                        work_.homogeneity[VERTICAL][slot].data());
    }

    candidate_rows candidate_at(std::uint32_t d, std::uint32_t r) const {
        const std::uint32_t slot = r % ROW_RING;
        candidate_rows rows{};
        for (std::uint32_t i = 0; i < 3; ++i) {
            rows.homogeneity[i] = work_.homogeneity[d][(r + i - 1) % ROW_RING].data();
        }
        rows.red = work_.red[d][slot].data();
        rows.green = work_.green[d][slot].data();
        rows.blue = work_.blue[d][slot].data();
        return rows;
    }

    void select(std::uint32_t band, std::uint32_t r, selection_sink& sink) {
        auto& out = work_.selected;
        select_row(candidate_at(HORIZONTAL, r), candidate_at(VERTICAL, r), 3,
                   static_cast<i32>(cols_.select), out[0].data(), out[1].data(), out[2].data());
        sink.write(band, {origin_.top + r, origin_.left + 3, cols_.select - 3, out[0].data() + 3,
                          out[1].data() + 3, out[2].data() + 3});
    }

    const mosaic_source& source_;
    const lab_support& lab_;
    const tile_origin origin_;
    tile_row_buffer& work_;
    const step_ends rows_;
    const step_ends cols_;
    // The fastest CIELab kernel that gives the plain values for the matrix.
    const lab_row_kernel lab_row_;
    std::uint32_t homogeneity_first_ = 0;
};

}  // namespace

std::unique_ptr<tile_row_buffer> make_tile_row_buffer() {
    return std::make_unique_for_overwrite<tile_row_buffer>();
}

void process_tile_band(const mosaic_source& source, const lab_support& lab, const tile_band& band,
                       std::uint32_t label, selection_sink& sink, tile_row_buffer& work) {
    tile_pipeline(source, lab, tile_origins()[band.tile], work).run(label, band.rows, sink);
}

std::uint32_t band_rows_for(std::uint32_t threads) {
    return threads <= 1 ? 0 : POOL_BAND_ROWS;
}

void run_tile_rows(const mosaic_source& source, const lab_support& lab, selection_sink& sink,
                   const band_split& split, std::uint32_t workers,
                   const std::function<void(const take_band&)>& caller_job,
                   const thread_starter& start) {
    band_queue queue(split.count);
    // Taken here, so that a failed allocation reaches the caller rather than a worker. The
    // caller's is the first.
    std::vector<std::unique_ptr<tile_row_buffer>> buffers(workers + 1);
    for (auto& buffer : buffers) buffer = make_tile_row_buffer();
    const auto run_one = [&](std::uint32_t worker) {
        const std::uint32_t b = queue.take();
        if (b == queue.count()) return false;
        process_tile_band(source, lab, split.bands[b], b, sink, *buffers[worker]);
        return true;
    };
    const std::vector<pool_thread> pool = start_workers(
        workers,
        [&](std::uint32_t i) {
            while (run_one(i + 1)) {
            }
        },
        start);
    caller_job([&] { return run_one(0); });
    while (run_one(0)) {
    }
}

}  // namespace zel
