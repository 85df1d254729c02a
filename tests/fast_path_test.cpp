// The fast demosaic (row pipeline, tiles on a pool of threads, built-in table) against the plain
// reference, bit for bit, on the charts and on random frames.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <memory>
#include <random>
#include <string>
#include <system_error>
#include <vector>

#include "chart.hpp"
#include "convert/conversion.hpp"
#include "core/flat_field.hpp"
#include "demosaic/demosaic.hpp"
#include "demosaic/plane_rows.hpp"
#include "demosaic/row_kernels.hpp"
#include "demosaic/row_pipeline.hpp"
#include "demosaic/tile_pool.hpp"
#include "mosaic_support.hpp"

namespace zel {
namespace {

// The first (row, column, channel) at which the planes differ.
::testing::AssertionResult same_plane(const image_plane& expected, const image_plane& actual) {
    for (std::uint32_t row = 0; row < frame_height; ++row) {
        for (std::uint32_t col = 0; col < frame_width; ++col) {
            for (std::uint32_t k = 0; k < 4; ++k) {
                const std::uint16_t e = expected.at(row, col)[k];
                const std::uint16_t a = actual.at(row, col)[k];
                if (e == a) continue;
                return ::testing::AssertionFailure()
                       << "first difference at row " << row << ", column " << col << ", channel "
                       << k << ": reference " << e << ", fast " << a;
            }
        }
    }
    return ::testing::AssertionSuccess();
}

// Own-channel samples over the whole 16-bit range, so that the limits, the negative halves and
// the table clamp are all reached.
image_plane random_wide_mosaic(std::uint32_t seed) {
    std::mt19937 generator(seed);
    image_plane plane;
    for (std::uint32_t row = 0; row < frame_height; ++row) {
        for (std::uint32_t col = 0; col < frame_width; ++col) {
            plane.at(row, col)[colour_at(row, col)] = static_cast<std::uint16_t>(generator());
        }
    }
    return plane;
}

struct mosaic_case {
    const char* name;
    image_plane (*make)();
};

const mosaic_case mosaics[] = {
    {"chart", [] { return test::plane_of(chart::mosaic(chart::render_test_chart())); }},
    {"vignetted_chart",
     [] {
         return test::plane_of(chart::mosaic(chart::apply_vignetting(chart::render_test_chart())));
     }},
    {"random_frame_1", [] { return test::random_mosaic(1); }},
    {"random_frame_2", [] { return test::random_mosaic(2); }},
    {"random_wide_3", [] { return random_wide_mosaic(3); }},
    {"random_wide_4", [] { return random_wide_mosaic(4); }},
};

class FastDemosaicTest : public ::testing::TestWithParam<mosaic_case> {};

TEST_P(FastDemosaicTest, MatchesTheReferenceOnEveryThreadCount) {
    image_plane mosaic = GetParam().make();
    test::mark_slot_3(mosaic);
    image_plane expected = mosaic;
    demosaic_ahd_reference(expected, make_colour_tables());
    // 1: the pipeline alone; 2 and 3: tiles shared unevenly; 0: one per core.
    for (const std::uint32_t threads : {1U, 2U, 3U, 0U}) {
        image_plane plane = mosaic;
        demosaic_ahd(plane, demosaic_options{threads});
        EXPECT_TRUE(same_plane(expected, plane)) << threads << " threads";
    }
}

TEST_P(FastDemosaicTest, MatchesTheReferenceForEveryBandHeight) {
    image_plane mosaic = GetParam().make();
    test::mark_slot_3(mosaic);
    image_plane expected = mosaic;
    demosaic_ahd_reference(expected, make_colour_tables());
    const lab_support lab{builtin_cube_root_table(), build_cam_to_xyz(camera_matrix)};
    // The smallest, odd heights that leave a short last band, the pool's, and whole tiles.
    for (const std::uint32_t band_rows : {MIN_BAND_ROWS, 17U, 37U, POOL_BAND_ROWS, 100U, 0U}) {
        for (const std::uint32_t workers : {0U, 3U}) {
            image_plane plane = mosaic;
            const plane_mosaic source(plane);
            plane_write_back sink(plane);
            run_tile_rows(source, lab, sink, split_tiles(band_rows), workers,
                          [&plane](const take_band&) { fill_border(plane, BORDER_WIDTH); });
            EXPECT_TRUE(same_plane(expected, plane))
                << "bands of " << band_rows << " rows, " << workers << " workers";
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Mosaics, FastDemosaicTest, ::testing::ValuesIn(mosaics),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(FastDemosaic, MatchesTheReferenceWithTheCallersTables) {
    // The zero matrix makes every pixel's CIELab (0, 0, 0): the mean everywhere. The large one
    // drives the accumulators past the 32-bit range, where the guard before the integer
    // conversion decides (the fast path drops it only for matrices that cannot get there).
    constexpr float large = 1.0e6F;
    constexpr colour_matrix large_matrix = {{
        {large, -large, 0.0F, 0.0F},
        {0.0F, large, large, 0.0F},
        {-large, 0.0F, large, 0.0F},
    }};
    const image_plane mosaic = random_wide_mosaic(5);
    for (const colour_matrix& camera : {colour_matrix{}, camera_matrix, large_matrix}) {
        const colour_tables tables = make_colour_tables(camera);
        image_plane expected = mosaic;
        demosaic_ahd_reference(expected, tables);
        image_plane plane = mosaic;
        demosaic_ahd(plane, tables);
        EXPECT_TRUE(same_plane(expected, plane));
    }
}

TEST(FusedLab, IsUsedOnlyWhereEverySumIsExact) {
    struct matrix_case {
        const char* name;
        colour_matrix cam_to_xyz;
        bool exact;
    };
    // Camera-to-XYZ matrices; the rows of Y and Z decide.
    const matrix_case cases[] = {
        {"the built-in camera's", build_cam_to_xyz(camera_matrix), true},
        {"zero", colour_matrix{}, true},
        {"a negative weight: sums can cancel below 0.5",
         {{{1, 0, 0, 0}, {50, 100, -1, 0}, {1, 10, 200, 0}}},
         false},
        // Weights that far apart need more than 53 bits for some sums.
        {"a tiny weight beside large ones",
         {{{1, 0, 0, 0}, {1.0e-6F, 100, 0, 0}, {1, 10, 200, 0}}},
         false},
        {"large weights", {{{1, 0, 0, 0}, {1.0e6F, 0, 0, 0}, {0, 0, 1.0e6F, 0}}}, false},
    };
    for (const matrix_case& c : cases) {
        EXPECT_EQ(fused_accumulation_exact(c.cam_to_xyz), c.exact) << c.name;
    }
    // The kernel against the bounded one on channels over the whole 16-bit range, its ends
    // included.
    const colour_matrix m = build_cam_to_xyz(camera_matrix);
    if (!fused_lab_available(m)) GTEST_SKIP() << "no FMA on this machine";
    std::mt19937 generator(11);
    std::array<std::array<u16, TILE_SIZE>, 3> rgb{};
    for (int row = 0; row < 2000; ++row) {
        for (auto& channel : rgb) {
            for (u16& v : channel) {
                const std::uint32_t pick = generator() % 8;
                v = static_cast<u16>(pick == 0 ? 0 : pick == 1 ? 65535 : generator());
            }
        }
        std::array<std::array<i16, TILE_SIZE>, 3> fused{};
        std::array<std::array<i16, TILE_SIZE>, 3> bounded{};
        lab_row_fused(rgb[0].data(), rgb[1].data(), rgb[2].data(), 0, TILE_SIZE,
                      builtin_cube_root_table(), m, fused[0].data(), fused[1].data(),
                      fused[2].data());
        lab_row_bounded(rgb[0].data(), rgb[1].data(), rgb[2].data(), 0, TILE_SIZE,
                        builtin_cube_root_table(), m, bounded[0].data(), bounded[1].data(),
                        bounded[2].data());
        ASSERT_EQ(fused, bounded) << "row " << row;
    }
}

// The fused kernel works eight sites at a time and takes a row's last sites as its last eight:
// ranges of every length below and around a multiple of eight, at odd starts, give the bounded
// kernel's values inside and leave every site outside untouched.
TEST(FusedLab, MatchesTheBoundedKernelOnRowsOfAnyRange) {
    const colour_matrix m = build_cam_to_xyz(camera_matrix);
    if (!fused_lab_available(m)) GTEST_SKIP() << "no FMA on this machine";
    std::mt19937 generator(13);
    std::array<std::array<u16, TILE_SIZE>, 3> rgb{};
    for (auto& channel : rgb) {
        for (u16& v : channel) v = static_cast<u16>(generator() % 511);
    }
    const std::pair<i32, i32> ranges[] = {{0, 0},  {4, 5},   {1, 8},   {3, 10}, {0, 15},
                                          {1, 17}, {1, 254}, {2, 253}, {5, 256}};
    constexpr i16 untouched = -12345;
    for (const auto& [first, end] : ranges) {
        std::array<std::array<i16, TILE_SIZE>, 3> fused{};
        std::array<std::array<i16, TILE_SIZE>, 3> bounded{};
        for (auto* out : {&fused, &bounded}) {
            for (auto& channel : *out) channel.fill(untouched);
        }
        lab_row_fused(rgb[0].data(), rgb[1].data(), rgb[2].data(), first, end,
                      builtin_cube_root_table(), m, fused[0].data(), fused[1].data(),
                      fused[2].data());
        lab_row_bounded(rgb[0].data(), rgb[1].data(), rgb[2].data(), first, end,
                        builtin_cube_root_table(), m, bounded[0].data(), bounded[1].data(),
                        bounded[2].data());
        EXPECT_EQ(fused, bounded) << "sites " << first << " to " << end;
    }
}

// The green and the red and blue kernels against the plain loops: samples over the whole 16-bit
// range (estimates past both limits), both parities of the green sites, rows of every range.
TEST(CandidateRows, TheMachinesKernelsMatchThePlainLoops) {
    std::mt19937 generator(16);
    const auto wide = [&generator] {
        const std::uint32_t pick = generator() % 4;
        return static_cast<u16>(pick == 0 ? 0 : pick == 1 ? 65535 : generator());
    };
    std::array<std::array<u16, TILE_SIZE + 2 * MOSAIC_MARGIN>, 5> mosaic{};
    for (auto& row : mosaic) std::generate(row.begin(), row.end(), wide);
    std::array<u16, TILE_SIZE> green{};
    std::array<u16, TILE_SIZE> sample{};
    std::generate(green.begin(), green.end(), wide);
    std::generate(sample.begin(), sample.end(), wide);
    std::array<std::array<i32, TILE_SIZE + 1>, 3> diff{};
    for (auto& row : diff) {
        for (i32& d : row) d = static_cast<i32>(wide()) - static_cast<i32>(wide());
    }
    const auto at = [&mosaic](std::size_t r) { return mosaic[r].data() + MOSAIC_MARGIN; };
    const std::pair<i32, i32> ranges[] = {{1, 1}, {1, 3}, {1, 8}, {2, 11}, {1, 254}, {3, 255}};
    for (const i32 parity : {0, 1}) {
        for (const auto& [first, end] : ranges) {
            std::array<std::array<u16, TILE_SIZE>, 4> greens{};
            std::array<std::array<i32, TILE_SIZE>, 4> diffs{};
            green_row(at(0), at(1), at(2), at(3), at(4), end, parity, greens[0].data(),
                      greens[1].data(), diffs[0].data(), diffs[1].data());
            green_row_plain(at(0), at(1), at(2), at(3), at(4), end, parity, greens[2].data(),
                            greens[3].data(), diffs[2].data(), diffs[3].data());
            EXPECT_TRUE(greens[0] == greens[2] && greens[1] == greens[3] && diffs[0] == diffs[2] &&
                        diffs[1] == diffs[3])
                << "green, parity " << parity << ", " << end << " sites";
            std::array<std::array<u16, TILE_SIZE>, 4> colours{};
            for (auto& row : colours) row.fill(0xBEEF);
            red_blue_row(sample.data(), green.data(), diff[0].data(), diff[1].data(),
                         diff[2].data(), first, end, parity, colours[0].data(), colours[1].data());
            red_blue_row_plain(sample.data(), green.data(), diff[0].data(), diff[1].data(),
                               diff[2].data(), first, end, parity, colours[2].data(),
                               colours[3].data());
            EXPECT_TRUE(colours[0] == colours[2] && colours[1] == colours[3])
                << "red and blue, parity " << parity << ", sites " << first << " to " << end;
        }
    }
}

// The pair differences kernel against the plain loop, on 16-bit values of either end (their
// differences, and the squares that wrap, at their largest), to the row below and along the row
// itself (the second site one on, as the pipeline measures it).
TEST(PairDifferences, TheMachinesKernelMatchesThePlainLoop) {
    std::mt19937 generator(15);
    std::array<std::array<i16, TILE_SIZE + 1>, 6> lab{};
    for (auto& row : lab) {
        for (i16& value : row) {
            const std::uint32_t pick = generator() % 4;
            value = static_cast<i16>(pick == 0 ? -32768 : pick == 1 ? 32767 : generator());
        }
    }
    const std::pair<i32, i32> ranges[] = {{0, 0},  {1, 2},   {2, 9},  {3, 10},
                                          {0, 16}, {1, 254}, {2, 256}};
    for (const i32 shift : {0, 1}) {
        const i16* l1 = shift == 0 ? lab[3].data() : lab[0].data() + 1;
        const i16* a1 = shift == 0 ? lab[4].data() : lab[1].data() + 1;
        const i16* b1 = shift == 0 ? lab[5].data() : lab[2].data() + 1;
        for (const auto& [first, end] : ranges) {
            std::array<std::array<std::uint32_t, TILE_SIZE>, 4> out{};
            for (auto& row : out) row.fill(0xDEADBEEF);
            pair_differences(lab[0].data(), lab[1].data(), lab[2].data(), l1, a1, b1, first, end,
                             out[0].data(), out[1].data());
            pair_differences_plain(lab[0].data(), lab[1].data(), lab[2].data(), l1, a1, b1, first,
                                   end, out[2].data(), out[3].data());
            EXPECT_EQ(out[0], out[2])
                << "lightness, shift " << shift << ", sites " << first << " to " << end;
            EXPECT_EQ(out[1], out[3])
                << "chroma, shift " << shift << ", sites " << first << " to " << end;
        }
    }
}

// The homogeneity kernel against the compiler's vectorisation of the same loop, on rows of every
// range as above. Values from a few of each kind, so that ties with a tolerance are common, and
// chroma differences past 2^31, which only an unsigned comparison ranks right.
TEST(HomogeneityRow, TheMachinesKernelMatchesThePlainLoop) {
    std::mt19937 generator(14);
    constexpr std::uint32_t lightness_values[] = {0, 1, 2, 6400, 65535};
    constexpr std::uint32_t chroma_values[] = {0,           1,           2,          2147483647U,
                                               2147483648U, 2500000000U, 4294967295U};
    std::array<std::array<std::uint32_t, TILE_SIZE + 1>, 12> rows{};
    for (std::size_t i = 0; i < rows.size(); ++i) {
        for (std::uint32_t& value : rows[i]) {
            value = i % 2 == 0 ? lightness_values[generator() % std::size(lightness_values)]
                               : chroma_values[generator() % std::size(chroma_values)];
        }
    }
    const auto differences = [&rows](std::size_t d) {
        return row_differences{rows[6 * d].data(),     rows[6 * d + 1].data(),
                               rows[6 * d + 2].data(), rows[6 * d + 3].data(),
                               rows[6 * d + 4].data(), rows[6 * d + 5].data()};
    };
    const std::pair<i32, i32> ranges[] = {{1, 1},  {1, 2},   {2, 9},   {3, 10},
                                          {1, 17}, {2, 253}, {1, 255}, {5, 256}};
    constexpr std::uint8_t untouched = 0xEE;
    for (const auto& [first, end] : ranges) {
        std::array<std::array<std::uint8_t, TILE_SIZE>, 4> maps{};
        for (auto& map : maps) map.fill(untouched);
        homogeneity_row(differences(0), differences(1), first, end, maps[0].data(), maps[1].data());
        homogeneity_row_plain(differences(0), differences(1), first, end, maps[2].data(),
                              maps[3].data());
        EXPECT_EQ(maps[0], maps[2]) << "horizontal, sites " << first << " to " << end;
        EXPECT_EQ(maps[1], maps[3]) << "vertical, sites " << first << " to " << end;
    }
}

// With unit weights each channel is its own table index, so rows of every 16-bit value reach
// every entry as fx, fy and fz. The built-in table, and one of arbitrary floats from subnormal to
// 2^14 of either sign (the fused L and the double one must agree for any entry, not only for
// the companding values).
TEST(FusedLab, MatchesTheBoundedKernelAtEveryTableEntry) {
    constexpr colour_matrix unit = {{{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}}};
    if (!fused_lab_available(unit)) GTEST_SKIP() << "no FMA on this machine";
    std::mt19937 generator(12);
    std::vector<float> arbitrary(CUBE_ROOT_ENTRIES);
    for (float& entry : arbitrary) {
        const auto exponent = static_cast<int>(generator() % 164) - 150;  // 2^-150 .. 2^13
        const double significand = 1.0 + std::ldexp(static_cast<double>(generator() >> 8), -24);
        entry = static_cast<float>(
            std::ldexp(generator() % 2 == 0 ? significand : -significand, exponent));
    }
    struct table_case {
        const char* name;
        const float* table;
    };
    for (const table_case& t : {table_case{"built-in", builtin_cube_root_table()},
                                table_case{"arbitrary", arbitrary.data()}}) {
        for (std::uint32_t first = 0; first < CUBE_ROOT_ENTRIES; first += TILE_SIZE) {
            std::array<std::array<u16, TILE_SIZE>, 3> rgb{};
            for (std::uint32_t c = 0; c < TILE_SIZE; ++c) {
                const std::uint32_t v = first + c;
                rgb[0][c] = static_cast<u16>(v * 7919U);  // a different entry as fx
                rgb[1][c] = static_cast<u16>(v);
                rgb[2][c] = static_cast<u16>(65535U - v);
            }
            std::array<std::array<i16, TILE_SIZE>, 3> fused{};
            std::array<std::array<i16, TILE_SIZE>, 3> bounded{};
            lab_row_fused(rgb[0].data(), rgb[1].data(), rgb[2].data(), 0, TILE_SIZE, t.table, unit,
                          fused[0].data(), fused[1].data(), fused[2].data());
            lab_row_bounded(rgb[0].data(), rgb[1].data(), rgb[2].data(), 0, TILE_SIZE, t.table,
                            unit, bounded[0].data(), bounded[1].data(), bounded[2].data());
            ASSERT_EQ(fused, bounded) << t.name << " table, entries from " << first;
        }
    }
}

// A machine that refuses threads after the first `allowed`.
thread_starter refusing_after(std::uint32_t allowed) {
    auto started = std::make_shared<std::uint32_t>(0);
    return [started, allowed](std::function<void()> body) {
        if ((*started)++ >= allowed) {
            throw std::system_error(
                std::make_error_code(std::errc::resource_unavailable_try_again));
        }
        return start_thread(std::move(body));
    };
}

TEST(TilePool, EveryTileRunsWhenThreadsCannotStart) {
    const image_plane mosaic = random_wide_mosaic(8);
    image_plane expected = mosaic;
    demosaic_ahd_reference(expected, make_colour_tables());
    const lab_support lab{builtin_cube_root_table(), build_cam_to_xyz(camera_matrix)};
    // A caller that leaves the bands to the pool, and one that takes some itself first.
    for (const std::uint32_t taken_by_caller : {0U, 5U}) {
        for (const std::uint32_t allowed : {0U, 1U, 2U}) {
            image_plane plane = mosaic;
            const plane_mosaic source(plane);
            plane_write_back sink(plane);
            bool job_ran = false;
            run_tile_rows(
                source, lab, sink, split_tiles(POOL_BAND_ROWS), 4,
                [&](const take_band& take) {
                    for (std::uint32_t i = 0; i < taken_by_caller && take(); ++i) {
                    }
                    fill_border(plane, BORDER_WIDTH);
                    job_ran = true;
                },
                refusing_after(allowed));
            EXPECT_TRUE(job_ran);
            EXPECT_TRUE(same_plane(expected, plane))
                << allowed << " threads started, the caller took " << taken_by_caller;
        }
    }
}

TEST(TilePool, NoThreadsLeavesEveryTileToTheCaller) {
    const image_plane mosaic = random_wide_mosaic(9);
    image_plane expected = mosaic;
    demosaic_ahd_reference(expected, make_colour_tables());
    const lab_support lab{builtin_cube_root_table(), build_cam_to_xyz(camera_matrix)};
    // A caller that only does its job, and one that takes bands while doing it.
    for (const bool caller_takes_bands : {false, true}) {
        image_plane plane = mosaic;
        const plane_mosaic source(plane);
        plane_write_back sink(plane);
        std::uint32_t started = 0;
        run_tile_rows(
            source, lab, sink, split_tiles(POOL_BAND_ROWS), 0,
            [&](const take_band& take) {
                if (caller_takes_bands) take();
                fill_border(plane, BORDER_WIDTH);
            },
            [&started](std::function<void()> body) {
                ++started;
                return start_thread(std::move(body));
            });
        EXPECT_EQ(started, 0U);
        EXPECT_TRUE(same_plane(expected, plane))
            << "the caller " << (caller_takes_bands ? "helping" : "busy");
    }
}

TEST(BuiltinCubeRootTable, EqualsTheRunTimeFormulaAtEveryEntry) {
    const std::vector<float> run_time = build_cube_root_table();
    const float* built_in = builtin_cube_root_table();
    for (std::uint32_t i = 0; i < CUBE_ROOT_ENTRIES; ++i) {
        ASSERT_EQ(std::bit_cast<std::uint32_t>(built_in[i]),
                  std::bit_cast<std::uint32_t>(run_time[i]))
            << "entry " << i << ": built in " << built_in[i] << ", run time " << run_time[i];
    }
}

// The plain path: placement, the reference demosaic, quantisation, then the encoder.
png_bytes reference_conversion(const std::vector<std::uint8_t>& frame, const flat_field& gains) {
    image_plane plane = test::plane_of(frame);
    demosaic_ahd_reference(plane, make_colour_tables());
    std::vector<std::uint8_t> rows(rgb_rows_bytes);
    build_output_rows(plane, gains, std::span<std::uint8_t, rgb_rows_bytes>{rows});
    return encode_png_in_memory(std::span<const std::uint8_t, rgb_rows_bytes>{rows});
}

// The first (row, column, channel) at which the decoded pictures differ.
::testing::AssertionResult same_png(const png_bytes& expected, const png_bytes& actual) {
    if (actual.result.failure != conversion_failure::none) {
        return ::testing::AssertionFailure() << "no PNG: " << actual.result.reason;
    }
    if (expected.bytes == actual.bytes) return ::testing::AssertionSuccess();
    const test::decoded_png e = test::decode_png(expected.bytes);
    const test::decoded_png a = test::decode_png(actual.bytes);
    for (std::size_t i = 0; i < std::min(e.rgb.size(), a.rgb.size()); ++i) {
        if (e.rgb[i] == a.rgb[i]) continue;
        const std::size_t pixel = i / colour_count;
        return ::testing::AssertionFailure()
               << "first difference at row " << pixel / frame_width << ", column "
               << pixel % frame_width << ", channel " << i % colour_count << ": reference "
               << int{e.rgb[i]} << ", fast " << int{a.rgb[i]};
    }
    return ::testing::AssertionFailure() << "same pixels, different files";
}

struct conversion_case {
    const char* name;
    std::vector<std::uint8_t> (*frame)();
    flat_field (*gains)();
};

flat_field sample_gains() {
    const std::vector<std::uint8_t> bytes = chart::flat_field_for();
    return decode_flat_field(
        std::span<const std::uint8_t, flat_field_bytes>{bytes.data(), bytes.size()});
}

const conversion_case conversions[] = {
    {"vignetted_chart",
     [] { return chart::mosaic(chart::apply_vignetting(chart::render_test_chart())); },
     sample_gains},
    {"chart_unity", [] { return chart::mosaic(chart::render_test_chart()); }, unity_flat_field},
    {"random_frame_6", [] { return test::random_frame(6); }, [] { return test::random_gains(7); }},
};

class PipelinedConversionTest : public ::testing::TestWithParam<conversion_case> {};

TEST_P(PipelinedConversionTest, WritesTheReferencePng) {
    const std::vector<std::uint8_t> frame = GetParam().frame();
    const flat_field gains = GetParam().gains();
    const png_bytes expected = reference_conversion(frame, gains);
    ASSERT_EQ(expected.result.failure, conversion_failure::none);
    // 1: no worker, the caller runs the whole tiles first; 2 and 3: bands on one and two
    // workers beside the encoder; 0: one per core.
    for (const std::uint32_t threads : {1U, 2U, 3U, 0U}) {
        EXPECT_TRUE(
            same_png(expected, convert_to_png_in_memory(raw_frame{frame.data(), raw_frame_bytes},
                                                        gains_of(gains), threads)))
            << threads << " threads";
    }
    const std::vector<std::uint8_t> gain_bytes = encode_flat_field(gains);
    const std::span<const std::uint8_t> gain_file{gain_bytes};
    const conversion_result on_caller = convert_frame({frame, gain_file, 1}, nullptr);
    EXPECT_TRUE(same_png(expected,
                         {{on_caller.failure, on_caller.reason, on_caller.error}, on_caller.bytes}))
        << "the tiles on the calling thread";
}

INSTANTIATE_TEST_SUITE_P(Frames, PipelinedConversionTest, ::testing::ValuesIn(conversions),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zel
