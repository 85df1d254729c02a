// Every stage alone, the whole in-memory conversion, the libpng floor under it and OpenCV's
// edge-aware demosaic as a peer, all in one run, with the ratios the targets are stated in.
#include <benchmark/benchmark.h>

#include <unistd.h>
#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "chart.hpp"
#include "convert/conversion.hpp"
#include "core/flat_field.hpp"
#include "core/frame.hpp"
#include "demosaic/demosaic.hpp"
#include "demosaic/plane_rows.hpp"
#include "demosaic/reference.hpp"
#include "demosaic/row_kernels.hpp"
#include "demosaic/row_pipeline.hpp"
#include "demosaic/tile_pool.hpp"
#include "output/png_filter.hpp"
#include "photo_frames.hpp"
#include "png_floor.hpp"

namespace zel::bench {
namespace {

// A realistic frame: the sample chart through the vignetting lens, with the gains that undo it.
// Noise: every site independent, the worst case for the encoder and for the homogeneity test.
struct test_frame {
    std::string name;
    std::vector<std::uint8_t> raw;
    flat_field gains;
    std::vector<std::uint8_t> gain_file;     // the gains as the converter reads them
    std::vector<std::uint8_t> rows;          // what the conversion produces, encoded by the floor
    std::vector<std::uint8_t> rows_16 = {};  // the same at 16 bits a channel (--depth 16)
};

// The 16-bit rows of a frame, by the plain path: the whole demosaic, then quantisation.
std::vector<std::uint8_t> rows_16_of(const std::vector<std::uint8_t>& raw,
                                     const flat_field& gains) {
    image_plane plane;
    place_mosaic(raw_frame{raw.data(), raw_frame_bytes}, plane);
    demosaic_ahd(plane);
    std::vector<std::uint8_t> rows(rows_bytes_of(sample_depth::sixteen));
    std::vector<std::uint16_t> values(rgb_row_bytes);
    for (std::uint32_t row = 0; row < frame_height; ++row) {
        for (std::uint32_t col = 0; col < frame_width; ++col) {
            for (std::uint32_t k = 0; k < colour_count; ++k)
                values[col * colour_count + k] = plane.at(row, col)[k];
        }
        const std::size_t first = std::size_t{row} * rgb_row_bytes;
        quantise_channels_16(values.data(), gains.data() + first, rows.data() + 2 * first,
                             rgb_row_bytes);
    }
    return rows;
}

// A dark of the kind --dark takes: an offset of 6 levels with some noise, and hot sites.
std::vector<std::uint8_t> dark_frame() {
    std::mt19937 generator(6);
    std::vector<std::uint8_t> dark(raw_frame_bytes);
    for (auto& site : dark)
        site = static_cast<std::uint8_t>(generator() % 1000 == 0 ? 156 : 5 + generator() % 3);
    return dark;
}

// Natural frames: two of the photographs, a portrait with fine detail and a still life.
const std::vector<std::string> natural_frames = {"astronaut", "coffee"};

std::vector<std::uint8_t> noise_frame(std::uint32_t seed) {
    std::mt19937 generator(seed);
    std::vector<std::uint8_t> frame(raw_frame_bytes);
    for (auto& byte : frame) byte = static_cast<std::uint8_t>(generator() & 0xFFU);
    return frame;
}

std::vector<test_frame> make_frames() {
    const std::vector<std::uint8_t> gain_bytes = chart::flat_field_for();
    const flat_field gains = decode_flat_field(
        std::span<const std::uint8_t, flat_field_bytes>(gain_bytes.data(), gain_bytes.size()));
    std::vector<test_frame> frames = {
        {"chart",
         chart::mosaic(chart::apply_vignetting(chart::render_test_chart())),
         gains,
         gain_bytes,
         {}},
        {"noise", noise_frame(1), gains, gain_bytes, {}},
    };
    for (const std::string& name : natural_frames) {
        std::optional<std::vector<std::uint8_t>> raw = photo_frame(name);
        if (!raw) {
            std::fprintf(stderr, "no photograph %s%s.png: install python3-skimage\n",
                         photo_dir.c_str(), name.c_str());
            std::exit(1);
        }
        frames.push_back({name, std::move(*raw), gains, gain_bytes, {}});
    }
    for (test_frame& f : frames) {
        f.rows = render_rgb_rows(raw_frame{f.raw.data(), f.raw.size()}, f.gains);
        f.rows_16 = rows_16_of(f.raw, f.gains);
    }
    return frames;
}

const std::vector<test_frame>& frames() {
    static const std::vector<test_frame> all = make_frames();
    return all;
}

raw_frame raw_of(const test_frame& f) {
    return raw_frame{f.raw.data(), raw_frame_bytes};
}

image_plane placed_plane(const test_frame& f) {
    image_plane plane;
    place_mosaic(raw_of(f), plane);
    return plane;
}

void set_pixel_rate(benchmark::State& state) {
    state.counters["pixels/s"] = benchmark::Counter(static_cast<double>(frame_pixels),
                                                    benchmark::Counter::kIsIterationInvariantRate);
}

void bm_place_mosaic(benchmark::State& state, const test_frame& f) {
    image_plane plane;
    for (auto _ : state) {
        place_mosaic(raw_of(f), plane);
        benchmark::DoNotOptimize(plane.cells.data());
        benchmark::ClobberMemory();
    }
    set_pixel_rate(state);
}

// The demosaic reads only each site's own channel and writes the others, so it can run again on
// its own output and does the same work every time.
void bm_demosaic_ahd(benchmark::State& state, const test_frame& f) {
    image_plane plane = placed_plane(f);
    for (auto _ : state) {
        demosaic_ahd(plane);
        benchmark::ClobberMemory();
    }
    set_pixel_rate(state);
}

void bm_cube_root_table_run_time(benchmark::State& state, const test_frame&) {
    for (auto _ : state) {
        std::vector<float> table = build_cube_root_table();
        benchmark::DoNotOptimize(table.data());
    }
}

// What a run now pays for the table: the built-in one, touched once as the pixels would.
void bm_cube_root_table_built_in(benchmark::State& state, const test_frame&) {
    for (auto _ : state) {
        const float* table = builtin_cube_root_table();
        benchmark::DoNotOptimize(table[CUBE_ROOT_ENTRIES - 1]);
    }
}

// Writes only the band's other slots from the own ones, so it can run again on its own output.
void bm_fill_border(benchmark::State& state, const test_frame& f) {
    image_plane plane = placed_plane(f);
    for (auto _ : state) {
        fill_border(plane, BORDER_WIDTH);
        benchmark::ClobberMemory();
    }
}

void tile_loop(benchmark::State& state, const test_frame& f, std::uint32_t workers) {
    image_plane plane = placed_plane(f);
    const lab_support lab{builtin_cube_root_table(), build_cam_to_xyz(camera_matrix)};
    const plane_mosaic source(plane);
    plane_write_back sink(plane);
    const band_split split = split_tiles(band_rows_for(workers));
    for (auto _ : state) {
        run_tile_rows(source, lab, sink, split, workers - 1, [](const take_band&) {});
        benchmark::ClobberMemory();
    }
    set_pixel_rate(state);
}

void bm_tile_loop_1_thread(benchmark::State& state, const test_frame& f) {
    tile_loop(state, f, 1);
}

void bm_tile_loop_pool(benchmark::State& state, const test_frame& f) {
    tile_loop(state, f, online_cores());
}

void bm_tile_loop_reference(benchmark::State& state, const test_frame& f) {
    image_plane plane = placed_plane(f);
    const colour_tables tables = make_colour_tables();
    const std::unique_ptr<work_buffer> work = make_work_buffer();
    for (auto _ : state) {
        run_tiles(plane, tables, tile_origins(), *work);
        benchmark::ClobberMemory();
    }
    set_pixel_rate(state);
}

// The row kernels alone, each over a frame's worth of sites in tile-wide pieces, on the values
// the steps before it give for the frame: the demosaiced plane's colours stand in for both
// candidates, which differ from it only where the selection picked the other one. A kernel that
// runs once for each candidate runs twice a piece, as in the pipeline; the kernels that read a
// neighbour leave out the piece's end sites.
struct kernel_rows {
    static constexpr std::uint32_t pieces = (frame_width + TILE_SIZE - 1) / TILE_SIZE;
    static constexpr std::int32_t rows = frame_height;
    template <typename T>
    using rows_of = std::vector<std::array<T, TILE_SIZE>>;  // row r, piece p at at(r, p)
    rows_of<u16> red, green, blue;
    rows_of<i16> lightness, a, b;
    rows_of<std::uint32_t> along_lightness, along_chroma, down_lightness, down_chroma;
    rows_of<std::uint8_t> homogeneity;
    lab_support lab{builtin_cube_root_table(), build_cam_to_xyz(camera_matrix)};
    lab_row_kernel lab_kernel = lab_row_for(lab.cam_to_xyz);

    static i32 width(std::uint32_t piece) {
        return static_cast<i32>(std::min(TILE_SIZE, frame_width - piece * TILE_SIZE));
    }
    // Rows beyond the frame's edges repeat its edge rows.
    static std::size_t at(std::int32_t row, std::uint32_t piece) {
        return static_cast<std::size_t>(std::clamp(row, 0, rows - 1)) * pieces + piece;
    }

    // Every piece of the frame in turn: visit(row, piece, sites in the piece).
    template <typename Visit>
    static void for_each_piece(Visit visit) {
        for (std::int32_t r = 0; r < rows; ++r) {
            for (std::uint32_t p = 0; p < pieces; ++p) visit(r, p, width(p));
        }
    }

    void lab_of(std::size_t i, i32 end) {
        lab_kernel(red[i].data(), green[i].data(), blue[i].data(), 0, end, lab.cube_root_table,
                   lab.cam_to_xyz, lightness[i].data(), a[i].data(), b[i].data());
    }

    void differences_of(std::int32_t r, std::uint32_t p, i32 end) {
        const std::size_t i = at(r, p);
        const std::size_t below = at(r + 1, p);
        pair_differences(lightness[i].data(), a[i].data(), b[i].data(), lightness[i].data() + 1,
                         a[i].data() + 1, b[i].data() + 1, 0, end - 1, along_lightness[i].data(),
                         along_chroma[i].data());
        pair_differences(lightness[i].data(), a[i].data(), b[i].data(), lightness[below].data(),
                         a[below].data(), b[below].data(), 0, end, down_lightness[i].data(),
                         down_chroma[i].data());
    }

    void homogeneity_of(std::int32_t r, std::uint32_t p, i32 end, std::uint8_t* other) {
        const std::size_t i = at(r, p);
        const std::size_t up = at(r - 1, p);
        const row_differences d{along_lightness[i].data(), along_chroma[i].data(),
                                down_lightness[up].data(), down_chroma[up].data(),
                                down_lightness[i].data(),  down_chroma[i].data()};
        homogeneity_row(d, d, 1, end - 1, homogeneity[i].data(), other);
    }

    // The candidates are the colours of this row and of the next, so that the choice varies.
    void select_of(std::int32_t r, std::uint32_t p, i32 end, u16* const (&out)[3]) {
        const std::size_t i = at(r, p);
        const std::size_t j = at(r + 1, p);
        const candidate_rows h{
            {homogeneity[at(r - 1, p)].data(), homogeneity[i].data(), homogeneity[j].data()},
            red[i].data(),
            green[i].data(),
            blue[i].data()};
        const candidate_rows v{
            {homogeneity[i].data(), homogeneity[j].data(), homogeneity[at(r + 2, p)].data()},
            red[j].data(),
            green[j].data(),
            blue[j].data()};
        select_row(h, v, 1, end - 1, out[0], out[1], out[2]);
    }
};

std::unique_ptr<kernel_rows> make_kernel_rows(const test_frame& f) {
    image_plane plane = placed_plane(f);
    demosaic_ahd(plane);
    auto k = std::make_unique<kernel_rows>();
    const std::size_t n = std::size_t{kernel_rows::rows} * kernel_rows::pieces;
    for (auto* rows : {&k->red, &k->green, &k->blue}) rows->assign(n, {});
    for (auto* rows : {&k->lightness, &k->a, &k->b}) rows->assign(n, {});
    for (auto* rows :
         {&k->along_lightness, &k->along_chroma, &k->down_lightness, &k->down_chroma}) {
        rows->assign(n, {});
    }
    k->homogeneity.assign(n, {});
    kernel_rows::for_each_piece([&](std::int32_t r, std::uint32_t p, i32 end) {
        const std::size_t i = kernel_rows::at(r, p);
        for (i32 c = 0; c < end; ++c) {
            const auto& cell = plane.at(static_cast<std::uint32_t>(r),
                                        p * TILE_SIZE + static_cast<std::uint32_t>(c));
            k->red[i][c] = cell[red];
            k->green[i][c] = cell[green];
            k->blue[i][c] = cell[blue];
        }
        k->lab_of(i, end);
    });
    kernel_rows::for_each_piece(
        [&](std::int32_t r, std::uint32_t p, i32 end) { k->differences_of(r, p, end); });
    std::array<std::uint8_t, TILE_SIZE> other{};
    kernel_rows::for_each_piece([&](std::int32_t r, std::uint32_t p, i32 end) {
        k->homogeneity_of(r, p, end, other.data());
    });
    return k;
}

void bm_kernel_lab(benchmark::State& state, const test_frame& f) {
    const std::unique_ptr<kernel_rows> k = make_kernel_rows(f);
    for (auto _ : state) {
        for (std::uint32_t candidate = 0; candidate < DIRECTION_COUNT; ++candidate) {
            kernel_rows::for_each_piece([&](std::int32_t r, std::uint32_t p, i32 end) {
                k->lab_of(kernel_rows::at(r, p), end);
            });
        }
        benchmark::ClobberMemory();
    }
    set_pixel_rate(state);
}

// Both pairs of each site (along the row and to the row below) of both candidates.
void bm_kernel_pair_differences(benchmark::State& state, const test_frame& f) {
    const std::unique_ptr<kernel_rows> k = make_kernel_rows(f);
    for (auto _ : state) {
        for (std::uint32_t candidate = 0; candidate < DIRECTION_COUNT; ++candidate) {
            kernel_rows::for_each_piece(
                [&](std::int32_t r, std::uint32_t p, i32 end) { k->differences_of(r, p, end); });
        }
        benchmark::ClobberMemory();
    }
    set_pixel_rate(state);
}

// One call a piece serves both candidates.
void bm_kernel_homogeneity(benchmark::State& state, const test_frame& f) {
    const std::unique_ptr<kernel_rows> k = make_kernel_rows(f);
    std::array<std::uint8_t, TILE_SIZE> other{};
    for (auto _ : state) {
        kernel_rows::for_each_piece([&](std::int32_t r, std::uint32_t p, i32 end) {
            k->homogeneity_of(r, p, end, other.data());
        });
        benchmark::ClobberMemory();
    }
    set_pixel_rate(state);
}

void bm_kernel_select(benchmark::State& state, const test_frame& f) {
    const std::unique_ptr<kernel_rows> k = make_kernel_rows(f);
    std::array<std::array<u16, TILE_SIZE>, 3> out{};
    u16* const rows[3] = {out[0].data(), out[1].data(), out[2].data()};
    for (auto _ : state) {
        kernel_rows::for_each_piece(
            [&](std::int32_t r, std::uint32_t p, i32 end) { k->select_of(r, p, end, rows); });
        benchmark::ClobberMemory();
    }
    set_pixel_rate(state);
}

void bm_demosaic_ahd_reference(benchmark::State& state, const test_frame& f) {
    image_plane plane = placed_plane(f);
    for (auto _ : state) {
        demosaic_ahd_reference(plane, make_colour_tables());
        benchmark::ClobberMemory();
    }
    set_pixel_rate(state);
}

// OpenCV names Bayer patterns by the second row's second and third sites: RGGB is "BG".
void bm_opencv_edge_aware(benchmark::State& state, const test_frame& f) {
    const cv::Mat mosaic(frame_height, frame_width, CV_8UC1,
                         const_cast<std::uint8_t*>(f.raw.data()));
    cv::Mat bgr(frame_height, frame_width, CV_8UC3);
    for (auto _ : state) {
        cv::demosaicing(mosaic, bgr, cv::COLOR_BayerRGGB2BGR_EA);
        benchmark::DoNotOptimize(bgr.data);
        benchmark::ClobberMemory();
    }
    set_pixel_rate(state);
}

void bm_build_output_rows(benchmark::State& state, const test_frame& f) {
    image_plane plane = placed_plane(f);
    demosaic_ahd(plane);
    std::vector<std::uint8_t> rows(rgb_rows_bytes);
    for (auto _ : state) {
        build_output_rows(plane, f.gains, std::span<std::uint8_t, rgb_rows_bytes>{rows});
        benchmark::DoNotOptimize(rows.data());
        benchmark::ClobberMemory();
    }
    set_pixel_rate(state);
}

void bm_png_encoding(benchmark::State& state, const test_frame& f) {
    const std::span<const std::uint8_t, rgb_rows_bytes> rows{f.rows.data(), rgb_rows_bytes};
    for (auto _ : state) {
        png_bytes png = encode_png_in_memory(rows);
        benchmark::DoNotOptimize(png.bytes.data());
    }
    set_pixel_rate(state);
}

// The writer's choice of every row's filter, and the byte-by-byte sums it replaces (libpng's
// own trial does that much and applies all five filters besides).
template <png_filter_costs (*costs_of)(std::span<const std::uint8_t>, std::span<const std::uint8_t>,
                                       std::size_t)>
void filter_choice(benchmark::State& state, const test_frame& f) {
    for (auto _ : state) {
        unsigned chosen = 0;
        for (std::uint32_t r = 1; r < frame_height; ++r) {
            const std::uint8_t* row = f.rows.data() + r * rgb_row_bytes;
            chosen += static_cast<unsigned>(choose_png_filter(
                costs_of({row, rgb_row_bytes}, {row - rgb_row_bytes, rgb_row_bytes}, 3)));
        }
        benchmark::DoNotOptimize(chosen);
    }
    set_pixel_rate(state);
}

void bm_png_filter_choice(benchmark::State& state, const test_frame& f) {
    filter_choice<png_filter_costs_of>(state, f);
}

void bm_png_filter_choice_plain(benchmark::State& state, const test_frame& f) {
    filter_choice<png_filter_costs_plain>(state, f);
}

// Into a fresh buffer of the same capacity as the conversion's, as any encoder into memory
// must: the difference is then the conversion's own work alone.
void bm_floor(benchmark::State& state, const test_frame& f) {
    for (auto _ : state) {
        std::vector<std::uint8_t> png;
        png.reserve(rgb_rows_bytes + rgb_rows_bytes / 8);
        if (!encode_to_memory(f.rows.data(), png)) state.SkipWithError("libpng failed");
        benchmark::DoNotOptimize(png.data());
    }
    set_pixel_rate(state);
}

// The floor of a 16-bit picture: libpng's defaults on the same pixels at 16 bits a channel.
void bm_floor_16(benchmark::State& state, const test_frame& f) {
    for (auto _ : state) {
        std::vector<std::uint8_t> png;
        png.reserve(f.rows_16.size() + f.rows_16.size() / 8);
        if (!encode_to_memory(f.rows_16.data(), png, 16)) state.SkipWithError("libpng failed");
        benchmark::DoNotOptimize(png.data());
    }
    set_pixel_rate(state);
}

// What --dark adds to a conversion: one saturating subtraction over the frame.
void bm_subtract_dark(benchmark::State& state, const test_frame& f) {
    const std::vector<std::uint8_t> dark = dark_frame();
    std::vector<std::uint8_t> out(raw_frame_bytes);
    for (auto _ : state) {
        subtract_dark(raw_of(f), raw_frame{dark.data(), raw_frame_bytes},
                      std::span<std::uint8_t, raw_frame_bytes>{out});
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    set_pixel_rate(state);
}

// Frame bytes and gain-file bytes in, PNG bytes out: the converter's own conversion.
conversion_result converted(const test_frame& f, std::uint32_t threads = 0,
                            const conversion_options& options = {}) {
    return convert_frame({f.raw, std::span<const std::uint8_t>{f.gain_file}, threads, options},
                         nullptr);
}

// The stages one after another: the whole demosaic, then quantisation, then the encoder.
void bm_conversion_in_sequence(benchmark::State& state, const test_frame& f) {
    for (auto _ : state) {
        const std::vector<std::uint8_t> rows = render_rgb_rows(raw_of(f), f.gains);
        png_bytes png = encode_png_in_memory(std::span<const std::uint8_t, rgb_rows_bytes>{rows});
        benchmark::DoNotOptimize(png.bytes.data());
    }
    set_pixel_rate(state);
}

void bm_conversion(benchmark::State& state, const test_frame& f) {
    for (auto _ : state) {
        conversion_result png = converted(f);
        benchmark::DoNotOptimize(png.bytes.data());
    }
    set_pixel_rate(state);
}

conversion_result converted_16(const test_frame& f) {
    return converted(f, 0, {std::nullopt, sample_depth::sixteen});
}

void bm_conversion_16(benchmark::State& state, const test_frame& f) {
    for (auto _ : state) {
        conversion_result png = converted_16(f);
        benchmark::DoNotOptimize(png.bytes.data());
    }
    set_pixel_rate(state);
}

// As a batch converts each frame: on its worker's thread alone.
void bm_conversion_16_1_cpu(benchmark::State& state, const test_frame& f) {
    for (auto _ : state) {
        conversion_result png = converted(f, 1, {std::nullopt, sample_depth::sixteen});
        benchmark::DoNotOptimize(png.bytes.data());
    }
    set_pixel_rate(state);
}

void bm_conversion_dark(benchmark::State& state, const test_frame& f) {
    const std::vector<std::uint8_t> dark = dark_frame();
    for (auto _ : state) {
        conversion_result png = converted(f, 0, {raw_frame{dark.data(), raw_frame_bytes}});
        benchmark::DoNotOptimize(png.bytes.data());
    }
    set_pixel_rate(state);
}

// As the converter runs on one CPU: no worker, the tiles first, then the encoder.
void bm_conversion_1_cpu(benchmark::State& state, const test_frame& f) {
    for (auto _ : state) {
        conversion_result png = converted(f, 1);
        benchmark::DoNotOptimize(png.bytes.data());
    }
    set_pixel_rate(state);
}

// The figures are only comparable if the conversion writes the very file the floor writes.
bool conversion_matches_floor(const test_frame& f) {
    std::vector<std::uint8_t> floor_png;
    std::vector<std::uint8_t> floor_png_16;
    return encode_to_memory(f.rows.data(), floor_png) && converted(f).bytes == floor_png &&
           encode_to_memory(f.rows_16.data(), floor_png_16, 16) &&
           converted_16(f).bytes == floor_png_16;
}

// Medians and minima of every benchmark, by name, to form the ratios after the run.
class figure_collector : public benchmark::ConsoleReporter {
  public:
    figure_collector() : ConsoleReporter(isatty(fileno(stdout)) ? OO_Defaults : OO_Tabular) {}

    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            if (run.run_type != Run::RT_Aggregate) continue;
            figures_[run.aggregate_name][run.run_name.function_name] = run.GetAdjustedRealTime();
            figures_["cpu " + run.aggregate_name][run.run_name.function_name] =
                run.GetAdjustedCPUTime();
            if (run.counters.count("pixels/s") != 0) per_frame_.insert(run.run_name.function_name);
        }
        ConsoleReporter::ReportRuns(runs);
    }

    // 0 when the benchmark did not run (filtered out).
    double get(const std::string& statistic, const std::string& name) const {
        const auto by_stat = figures_.find(statistic);
        if (by_stat == figures_.end()) return 0;
        const auto it = by_stat->second.find(name);
        return it == by_stat->second.end() ? 0 : it->second;
    }

    // Whether the benchmark handles a whole frame, so that a pixel rate means something.
    bool per_frame(const std::string& name) const { return per_frame_.count(name) != 0; }

  private:
    std::map<std::string, std::map<std::string, double>> figures_;
    std::set<std::string> per_frame_;
};

// `time`: "" for real time, "cpu " for the process's CPU time.
void print_ratio(const figure_collector& figures, const std::string& label, const std::string& num,
                 const std::string& den, double target, bool at_most,
                 const std::string& time = "") {
    const double median_ratio =
        figures.get(time + "median", num) / figures.get(time + "median", den);
    const double min_ratio = figures.get(time + "min", num) / figures.get(time + "min", den);
    if (figures.get(time + "median", num) <= 0 || figures.get(time + "median", den) <= 0) return;
    const bool met = at_most ? median_ratio <= target : median_ratio >= target;
    std::printf("  %-44s %7.3fx median  %7.3fx best   (target %s %.2fx: %s)\n", label.c_str(),
                median_ratio, min_ratio, at_most ? "<=" : ">=", target, met ? "met" : "NOT met");
}

// Repetitions after a warm-up, interleaved in random order so that a slow spell of the machine
// does not fall on one benchmark alone; the ratios use the medians (and, beside them, the best).
const char* const default_flags[] = {
    "--benchmark_repetitions=10",
    "--benchmark_min_warmup_time=0.2",
    "--benchmark_min_time=0.3",
    "--benchmark_enable_random_interleaving=true",
    "--benchmark_report_aggregates_only=true",
};

double minimum(const std::vector<double>& v) {
    return *std::min_element(v.begin(), v.end());
}

std::vector<std::string>& registered() {
    static std::vector<std::string> names;
    return names;
}

// `process_cpu`: the CPU time counts every thread of the process, not the benchmark's alone.
void register_stage(const std::string& stage, void (*fn)(benchmark::State&, const test_frame&),
                    bool process_cpu = false) {
    for (const test_frame& f : frames()) {
        registered().push_back(stage + "/" + f.name);
        benchmark::internal::Benchmark* b =
            benchmark::RegisterBenchmark((stage + "/" + f.name).c_str(), fn, f)
                ->Unit(benchmark::kMillisecond)
                ->UseRealTime()
                ->ComputeStatistics("min", minimum);
        if (process_cpu) b->MeasureProcessCPUTime();
    }
}

}  // namespace
}  // namespace zel::bench

int main(int argc, char** argv) {
    using namespace zel::bench;
    cv::setNumThreads(1);
    for (const test_frame& f : frames()) {
        if (!conversion_matches_floor(f)) {
            std::fprintf(stderr, "the conversion of %s does not write the floors' PNGs\n",
                         f.name.c_str());
            return 1;
        }
    }
    register_stage("place_mosaic", bm_place_mosaic);
    register_stage("cube_root_table_run_time", bm_cube_root_table_run_time);
    register_stage("cube_root_table_built_in", bm_cube_root_table_built_in);
    register_stage("fill_border", bm_fill_border);
    register_stage("tile_loop_reference", bm_tile_loop_reference);
    register_stage("tile_loop_1_thread", bm_tile_loop_1_thread);
    register_stage("tile_loop_pool", bm_tile_loop_pool);
    register_stage("demosaic_ahd_reference", bm_demosaic_ahd_reference);
    register_stage("demosaic_ahd", bm_demosaic_ahd);
    register_stage("opencv_edge_aware_1thread", bm_opencv_edge_aware);
    register_stage("kernel_lab", bm_kernel_lab);
    register_stage("kernel_pair_differences", bm_kernel_pair_differences);
    register_stage("kernel_homogeneity", bm_kernel_homogeneity);
    register_stage("kernel_select", bm_kernel_select);
    register_stage("build_output_rows", bm_build_output_rows);
    register_stage("png_filter_choice_plain", bm_png_filter_choice_plain);
    register_stage("png_filter_choice", bm_png_filter_choice);
    register_stage("png_encoding", bm_png_encoding);
    register_stage("floor", bm_floor, true);
    register_stage("conversion", bm_conversion, true);
    register_stage("conversion_1_cpu", bm_conversion_1_cpu, true);
    register_stage("conversion_in_sequence", bm_conversion_in_sequence);
    register_stage("subtract_dark", bm_subtract_dark);
    register_stage("conversion_dark", bm_conversion_dark, true);
    register_stage("floor_16", bm_floor_16, true);
    register_stage("conversion_16", bm_conversion_16, true);
    register_stage("conversion_16_1_cpu", bm_conversion_16_1_cpu, true);

    // The defaults first, so that flags on the command line override them.
    std::vector<char*> args = {argv[0]};
    for (const char* flag : default_flags) args.push_back(const_cast<char*>(flag));
    args.insert(args.end(), argv + 1, argv + argc);
    int arg_count = static_cast<int>(args.size());
    benchmark::Initialize(&arg_count, args.data());
    if (benchmark::ReportUnrecognizedArguments(arg_count, args.data())) return 1;
    figure_collector figures;
    benchmark::RunSpecifiedBenchmarks(&figures);
    benchmark::Shutdown();

    // Every figure once more, in the order of the stages, for reading at a glance.
    std::printf("\n%-40s %10s %10s %12s\n", "Stage / frame (real time)", "median ms", "best ms",
                "Mpixel/s");
    for (const std::string& name : registered()) {
        const double median = figures.get("median", name);
        if (median <= 0) continue;
        if (figures.per_frame(name)) {
            std::printf("%-40s %10.3f %10.3f %12.1f\n", name.c_str(), median,
                        figures.get("min", name),
                        static_cast<double>(zel::frame_pixels) / (median * 1e3));
        } else {
            std::printf("%-40s %10.3f %10.3f\n", name.c_str(), median, figures.get("min", name));
        }
    }
    std::printf("\nRatios (real time; medians of the repetitions, and the best of them):\n");
    for (const test_frame& f : frames()) {
        const std::string& n = f.name;
        print_ratio(figures, "conversion / floor (" + n + ")", "conversion/" + n, "floor/" + n,
                    1.02, true);
        print_ratio(figures, "conversion / floor, CPU time (" + n + ")", "conversion/" + n,
                    "floor/" + n, 1.04, true, "cpu ");
        print_ratio(figures, "conversion on 1 CPU / floor (" + n + ")", "conversion_1_cpu/" + n,
                    "floor/" + n, 1.05, true);
        // The writer chooses libpng's filters faster than libpng: the conversion's own work is
        // what it adds to its own writer.
        print_ratio(figures, "writer / floor (" + n + ")", "png_encoding/" + n, "floor/" + n, 1.0,
                    true);
        print_ratio(figures, "conversion / its writer, CPU time (" + n + ")", "conversion/" + n,
                    "png_encoding/" + n, 1.04, true, "cpu ");
        print_ratio(figures, "demosaic_ahd / OpenCV EA 1 thread (" + n + ")", "demosaic_ahd/" + n,
                    "opencv_edge_aware_1thread/" + n, 5.0, true);
        print_ratio(figures, "tile loop 1 thread / OpenCV EA 1 thread (" + n + ")",
                    "tile_loop_1_thread/" + n, "opencv_edge_aware_1thread/" + n, 20.0, true);
        print_ratio(figures, "tile loop: 1 thread / pool (" + n + ")", "tile_loop_1_thread/" + n,
                    "tile_loop_pool/" + n, 4.0, false);
        print_ratio(figures, "16 bits: conversion / floor (" + n + ")", "conversion_16/" + n,
                    "floor_16/" + n, 1.03, true);
        print_ratio(figures, "16 bits: conversion / floor, CPU (" + n + ")", "conversion_16/" + n,
                    "floor_16/" + n, 1.03, true, "cpu ");
        print_ratio(figures, "16 bits on 1 CPU: conversion / floor (" + n + ")",
                    "conversion_16_1_cpu/" + n, "floor_16/" + n, 1.03, true);
        print_ratio(figures, "--dark: subtraction / conversion CPU (" + n + ")",
                    "subtract_dark/" + n, "conversion/" + n, 0.01, true, "cpu ");
        print_ratio(figures, "--dark: conversion with / without, CPU (" + n + ")",
                    "conversion_dark/" + n, "conversion/" + n, 1.01, true, "cpu ");
    }
    return 0;
}
