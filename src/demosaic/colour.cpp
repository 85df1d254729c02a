/*
 * Builds the companding table and the camera-to-XYZ matrix, and converts single pixels to CIELab
 * with them. A pixel first becomes three table indices in xyz_indices_of, then L, a and b in
 * lab_from_indices; lab_from_rgb chains the two. The tables must be built before the first pixel
 * and are only read afterwards.
 */
#include "demosaic/colour.hpp"

#include "core/frame.hpp"
#include "demosaic/cube_root_entry.hpp"

namespace zel {

std::vector<float> build_cube_root_table() {
    std::vector<float> table(CUBE_ROOT_ENTRIES);
    for (std::uint32_t i = 0; i < CUBE_ROOT_ENTRIES; ++i) table[i] = cube_root_entry(i);
    return table;
}

colour_matrix build_cam_to_xyz(const colour_matrix& camera) {
    colour_matrix cam_to_xyz{};
    for (std::uint32_t i = 0; i < 3; ++i) {
        // Dividing by the white point brings white to the same value in X, Y and Z: with
        // camera_matrix, 255 in each channel gives about 255 x 257 = 65535.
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

xyz_indices xyz_indices_of(const colour_tables& tables, const rgb_value& value) {
    const colour_matrix& m = tables.cam_to_xyz;
    // X stays in double; Y and Z are rounded to float after every addition.
    double x = 0.5;
    // Starting at 0.5 makes the truncation in cube_root_index round to nearest: 99.6 accumulates
    // to 100.1 and gives index 100.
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

// The indices are not checked here; those from xyz_indices_of are already clamped to the table.
lab_triple lab_from_indices(const std::vector<float>& cube_root_table, const xyz_indices& index) {
    return lab_from_table_values(cube_root_table[index[0]], cube_root_table[index[1]],
                                 cube_root_table[index[2]]);
}

lab_triple lab_from_rgb(const colour_tables& tables, const rgb_value& value) {
    return lab_from_indices(tables.cube_root_table, xyz_indices_of(tables, value));
}

}  // namespace zel
