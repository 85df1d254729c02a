#include <gtest/gtest.h>

#include "demosaic/colour.hpp"

namespace zel {
namespace {

struct table_entry {
    std::uint32_t index;
    float value;
};

TEST(CubeRootTable, LinearAndPowerBranchEntries) {
    const std::vector<float> table = build_cube_root_table();
    ASSERT_EQ(table.size(), CUBE_ROOT_ENTRIES);
    // 580 is the last entry of the linear segment, 581 the first cube root.
    const table_entry entries[] = {
        {0, static_cast<float>(4.0 / 29.0)}, {580, 0.2068478F}, {581, 0.20696692F}, {65535, 1.0F}};
    for (const table_entry& e : entries) EXPECT_EQ(table[e.index], e.value) << "entry " << e.index;
}

TEST(CamToXyz, CameraChannelsLandInTheirColumns) {
    // Camera channel j feeds sRGB primary (j + 1) mod 3: a swap of rows and columns shows.
    colour_matrix camera{};
    for (std::uint32_t j = 0; j < 3; ++j) camera[(j + 1) % 3][j] = 1.0F;
    const colour_matrix m = build_cam_to_xyz(camera);
    for (std::uint32_t i = 0; i < 3; ++i) {
        for (std::uint32_t j = 0; j < 3; ++j) {
            const double expected = srgb_to_xyz[i][(j + 1) % 3] / double{d65_white_point[i]};
            EXPECT_EQ(m[i][j], static_cast<float>(expected)) << i << "," << j;
        }
        EXPECT_EQ(m[i][3], 0.0F);
    }
}

struct index_case {
    double accumulator;
    std::uint32_t expected;
};

TEST(CubeRootIndex, RoundsHalvesUpAndClampsTheTruncatedValue) {
    // Accumulators start at 0.5, so each case is 0.5 plus a component sum.
    const index_case cases[] = {
        {0.5 + 0.0, 0},         {0.5 + 2.49, 2},        {0.5 + 2.5, 3},      {0.5 - 1.6, 0},
        {0.5 + 65534.4, 65534}, {0.5 + 65534.5, 65535}, {0.5 + 1e12, 65535}, {0.5 - 1e12, 0},
    };
    for (const index_case& c : cases) {
        EXPECT_EQ(cube_root_index(c.accumulator), c.expected) << c.accumulator;
    }
}

TEST(XyzIndices, XAccumulatesInDoubleWhileYAndZRoundToFloatAfterEveryAddition) {
    // 0.5 + 4098 m0 is 4096.99976 and rounds to float 4097; adding -1e-4 then stays at 4097 in
    // float, while the double sum 4096.99966 truncates to 4096, and so does a single rounding
    // at the end (4096.99951).
    constexpr float m0 = 0x1.ffd004p-1F;
    constexpr float m1 = -1e-4F;
    colour_tables tables = make_colour_tables();
    tables.cam_to_xyz = {{{m0, m1, 0, 0}, {m0, m1, 0, 0}, {m0, m1, 0, 0}}};
    EXPECT_EQ(xyz_indices_of(tables, {4098, 1, 0}), (xyz_indices{4096, 4097, 4097}));
}

struct lab_case {
    const char* what;
    xyz_indices index;
    lab_triple expected;
};

TEST(LabFromIndices, ExtremesAndTheLinearToPowerStep) {
    const std::vector<float> table = build_cube_root_table();
    const lab_case cases[] = {
        {"white", {65535, 65535, 65535}, {6400, 0, 0}},
        {"all index 0 truncates L to 0, not -1", {0, 0, 0}, {0, 0, 0}},
        {"a at its maximum", {65535, 0, 0}, {0, 27586, 0}},
        {"a and b at their extremes", {0, 65535, 0}, {6400, -27586, 11034}},
        {"b at its minimum", {0, 0, 65535}, {0, 0, -11034}},
        {"last linear entry", {0, 580, 0}, {511, -2205, 882}},
        {"first power entry", {0, 581, 0}, {512, -2209, 883}},
    };
    for (const lab_case& c : cases)
        EXPECT_EQ(lab_from_indices(table, c.index), c.expected) << c.what;
}

TEST(LabFromRgb, BlackIsZeroWhateverTheMatrix) {
    const colour_matrix skewed = {{{3.5F, -2, 7, 1}, {-9, 0.25F, 4, 0}, {1, 1, -1, 5}}};
    for (const colour_matrix& camera : {camera_matrix, colour_matrix{}, skewed}) {
        EXPECT_EQ(lab_from_rgb(make_colour_tables(camera), {0, 0, 0}), (lab_triple{0, 0, 0}));
    }
}

TEST(LabFromRgb, CameraMatrixCarriesEightBitPrimariesToTheirHues) {
    const colour_tables tables = make_colour_tables();
    // Reference values of the sRGB primaries, times 64: red L 53.2 a 80.1 b 67.2, green
    // L 87.7 a -86.2 b 83.2, blue L 32.3 a 79.2 b -107.9.
    const std::pair<rgb_value, lab_triple> cases[] = {
        {{255, 255, 255}, {6400, 0, 0}},
        {{255, 0, 0}, {3407, 5126, 4300}},
        {{0, 255, 0}, {5615, -5515, 5323}},
        {{0, 0, 255}, {2067, 5067, -6903}},
    };
    for (const auto& [rgb, lab] : cases) {
        EXPECT_EQ(lab_from_rgb(tables, rgb), lab) << rgb[0] << " " << rgb[1] << " " << rgb[2];
    }
}

TEST(LabFromRgb, ZeroMatrixMakesEveryPixelBlack) {
    const colour_tables tables = make_colour_tables(colour_matrix{});
    for (const rgb_value rgb : {rgb_value{255, 255, 255}, rgb_value{65535, 0, 17}}) {
        EXPECT_EQ(lab_from_rgb(tables, rgb), (lab_triple{0, 0, 0}));
    }
}

}  // namespace
}  // namespace zel
