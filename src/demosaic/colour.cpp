#include "demosaic/colour.hpp"

#include <algorithm>
#include <cmath>

#include "driver/frame.hpp"

namespace zel {

namespace {

// Below this f(t) leaves the cube root for its linear segment (CIELab's (6/29)^3).
constexpr double linear_limit = 0.008856;
constexpr double linear_slope = 7.787;
constexpr double linear_offset = 16.0 / 116.0;
constexpr double one_third = 1.0 / 3.0;
constexpr double table_step = 1.0 / 65535.0;

// Single-precision constants, widened when the double expressions read them.
constexpr float lightness_scale = 116.0F;
constexpr float lightness_offset = 16.0F;
constexpr float lab_scale = 64.0F;
constexpr float a_scale = 32000.0F;
constexpr float b_scale = 12800.0F;

std::int16_t truncate_to_lab(double value) {
    return static_cast<std::int16_t>(static_cast<std::int32_t>(value));
}

}  // namespace

std::vector<float> build_cube_root_table() {
    std::vector<float> table(CUBE_ROOT_ENTRIES);
    for (std::uint32_t i = 0; i < CUBE_ROOT_ENTRIES; ++i) {
        const double r = i * table_step;
        const double value =
            r > linear_limit ? std::pow(r, one_third) : r * linear_slope + linear_offset;
        table[i] = static_cast<float>(value);
    }
    return table;
}

colour_matrix build_cam_to_xyz(const colour_matrix& camera) {
    colour_matrix cam_to_xyz{};
    for (std::uint32_t i = 0; i < 3; ++i) {
        const double w = d65_white_point[i];
        for (std::uint32_t j = 0; j < colour_count; ++j) {
            const double t0 = (camera[0][j] * srgb_to_xyz[i][0]) / w;
            const double t1 = (camera[1][j] * srgb_to_xyz[i][1]) / w;
            const double t2 = (camera[2][j] * srgb_to_xyz[i][2]) / w;
            cam_to_xyz[i][j] = static_cast<float>((t0 + t1) + t2);
        }
    }
    return cam_to_xyz;
}

colour_tables make_colour_tables(const colour_matrix& camera) {
    return colour_tables{build_cube_root_table(), build_cam_to_xyz(camera)};
}

std::uint32_t cube_root_index(double accumulator) {
    // The guard only keeps the conversion defined; the clamp on the integer decides.
    const double guarded = std::clamp(accumulator, -2147483648.0, 2147483647.0);
    const std::int32_t truncated = static_cast<std::int32_t>(guarded);
    return static_cast<std::uint32_t>(
        std::clamp(truncated, std::int32_t{0}, std::int32_t{LAST_CUBE_ROOT_INDEX}));
}

xyz_indices xyz_indices_of(const colour_tables& tables, const rgb_value& value) {
    const colour_matrix& m = tables.cam_to_xyz;
    // X stays in double; Y and Z are rounded to float after every addition.
    double x = 0.5;
    float y = 0.5F;
    float z = 0.5F;
    for (std::uint32_t c = 0; c < colour_count; ++c) {
        const double v = value[c];
        x += v * static_cast<double>(m[0][c]);
        y = static_cast<float>(y + v * static_cast<double>(m[1][c]));
        z = static_cast<float>(z + v * static_cast<double>(m[2][c]));
    }
    return {cube_root_index(x), cube_root_index(y), cube_root_index(z)};
}

lab_triple lab_from_indices(const std::vector<float>& cube_root_table, const xyz_indices& index) {
    const double fx = cube_root_table[index[0]];
    const double fy = cube_root_table[index[1]];
    const double fz = cube_root_table[index[2]];
    return {truncate_to_lab((fy * lightness_scale - lightness_offset) * lab_scale),
            truncate_to_lab((fx - fy) * a_scale), truncate_to_lab((fy - fz) * b_scale)};
}

lab_triple lab_from_rgb(const colour_tables& tables, const rgb_value& value) {
    return lab_from_indices(tables.cube_root_table, xyz_indices_of(tables, value));
}

}  // namespace zel
