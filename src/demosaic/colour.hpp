// CIELab support for the homogeneity test: the companding table, the camera-to-XYZ matrix and
// the conversion of one pixel.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

namespace zel {

// Rows: linear sRGB red, green, blue (or X, Y, Z); columns: camera channels 0-3.
using colour_matrix = std::array<std::array<float, 4>, 3>;

inline constexpr double srgb_to_xyz[3][3] = {
    {0.412453, 0.35758, 0.180423},
    {0.212671, 0.71516, 0.072169},
    {0.019334, 0.119193, 0.950227},
};

inline constexpr std::array<float, 3> d65_white_point = {0.950456F, 1.0F, 1.088754F};

// An uncalibrated sensor is taken to see linear sRGB primaries; 257 carries the frame's 8-bit
// white (255) onto the table's reference white (65535). A calibrated matrix replaces this one.
inline constexpr colour_matrix camera_matrix = {{
    {257.0F, 0.0F, 0.0F, 0.0F},
    {0.0F, 257.0F, 0.0F, 0.0F},
    {0.0F, 0.0F, 257.0F, 0.0F},
}};

inline constexpr std::size_t CUBE_ROOT_ENTRIES = 65536;
inline constexpr std::uint32_t LAST_CUBE_ROOT_INDEX = CUBE_ROOT_ENTRIES - 1;

using rgb_value = std::array<std::uint16_t, 3>;
// L, a, b, each 64 times the CIELab value.
using lab_triple = std::array<std::int16_t, 3>;
using xyz_indices = std::array<std::uint32_t, 3>;

// Read-only while the tiles run, so one instance can serve any number of workers.
struct colour_tables {
    std::vector<float> cube_root_table;
    colour_matrix cam_to_xyz{};
};

// CUBE_ROOT_ENTRIES values of the CIELab function f at i / 65535.
std::vector<float> build_cube_root_table();

// srgb_to_xyz x camera, row i divided by component i of the white point; column 3 stays zero.
colour_matrix build_cam_to_xyz(const colour_matrix& camera);

colour_tables make_colour_tables(const colour_matrix& camera = camera_matrix);

// The same table as build_cube_root_table, generated into the program at build time
// (cube_root_builtin.cpp), so that a run starts without 65,536 calls of pow.
const float* builtin_cube_root_table();

// Table index of an XYZ accumulator (which already holds the rounding offset 0.5). Inline, so
// that the row kernels can vectorise it.
inline std::uint32_t cube_root_index(double accumulator) {
    // The guard only keeps the conversion defined; the clamp on the integer decides.
    // std::clamp by value, written with min and max so that it vectorises.
    const double guarded = std::min(std::max(accumulator, -2147483648.0), 2147483647.0);
    const std::int32_t truncated = static_cast<std::int32_t>(guarded);
    return static_cast<std::uint32_t>(
        std::min(std::max(truncated, std::int32_t{0}), std::int32_t{LAST_CUBE_ROOT_INDEX}));
}

// L, a and b from the three table entries, each widened to double; the constants are floats.
inline lab_triple lab_from_table_values(double fx, double fy, double fz) {
    constexpr float lightness_scale = 116.0F;
    constexpr float lightness_offset = 16.0F;
    constexpr float lab_scale = 64.0F;
    constexpr float a_scale = 32000.0F;  // 64 x 500
    constexpr float b_scale = 12800.0F;  // 64 x 200
    const auto truncate_to_lab = [](double value) {
        return static_cast<std::int16_t>(static_cast<std::int32_t>(value));
    };
    return {truncate_to_lab((fy * lightness_scale - lightness_offset) * lab_scale),
            truncate_to_lab((fx - fy) * a_scale), truncate_to_lab((fy - fz) * b_scale)};
}

// The X, Y and Z table indices of one pixel.
xyz_indices xyz_indices_of(const colour_tables& tables, const rgb_value& value);

lab_triple lab_from_indices(const std::vector<float>& cube_root_table, const xyz_indices& index);

lab_triple lab_from_rgb(const colour_tables& tables, const rgb_value& value);

}  // namespace zel
