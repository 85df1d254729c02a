// libpng's default choice of each row's filter, made with vectors so that libpng only has to
// apply it. libpng tries all five filters on every row and keeps the one whose filtered bytes,
// read as signed, have the smallest sum of magnitudes (the first of equal ones, in the order
// none, sub, up, average, Paeth); a fifth of its encoding time on natural frames is that trial.
// Told the same filter row by row, it writes the very same file.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace zel {

// PNG's filter type numbers, in libpng's order of trial.
enum class png_row_filter : std::uint8_t { none = 0, sub = 1, up = 2, average = 3, paeth = 4 };

inline constexpr std::size_t png_filter_count = 5;

// The sum of |byte as signed| of `row` under each filter, indexed by png_row_filter, with
// `above` the previous row's raw bytes (all zero above the first row) and `pixel_bytes` the
// distance to a byte's left neighbour (3 for 8-bit RGB, 6 for 16-bit). Rows as wide as PNG
// allows for this frame keep every sum far from overflow.
using png_filter_costs = std::array<std::uint32_t, png_filter_count>;

// Byte by byte, as libpng computes them; the reference for the one below.
png_filter_costs png_filter_costs_plain(std::span<const std::uint8_t> row,
                                        std::span<const std::uint8_t> above,
                                        std::size_t pixel_bytes);

// The same sums, sixteen bytes at a time where the processor allows (pixel_bytes at most 16).
png_filter_costs png_filter_costs_of(std::span<const std::uint8_t> row,
                                     std::span<const std::uint8_t> above, std::size_t pixel_bytes);

// libpng's pick: the smallest sum, the earlier filter on a tie.
png_row_filter choose_png_filter(const png_filter_costs& costs);

// `row` under `filter` into `out` (row.size() bytes, the type byte not among them), `above` and
// `pixel_bytes` as for the sums: what libpng would apply, for the writers that deflate the rows
// themselves.
void apply_png_filter_plain(png_row_filter filter, std::span<const std::uint8_t> row,
                            std::span<const std::uint8_t> above, std::size_t pixel_bytes,
                            std::uint8_t* out);

// The same, sixteen bytes at a time where the processor allows (pixel_bytes at most 16).
void apply_png_filter(png_row_filter filter, std::span<const std::uint8_t> row,
                      std::span<const std::uint8_t> above, std::size_t pixel_bytes,
                      std::uint8_t* out);

}  // namespace zel
