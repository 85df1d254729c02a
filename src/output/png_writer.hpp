// PNG encoding of the 8-bit output rows with libpng's default compression and filters.
#pragma once

#include <cstdint>
#include <cstdio>
#include <span>
#include <string>

#include "output/flat_field.hpp"

namespace zel {

enum class png_failure {
    none,
    write_struct,   // libpng could not create its write structure
    info_struct,    // libpng could not create its info structure
    out_of_memory,  // libpng or zlib could not allocate while writing
    library,        // libpng gave up while writing; `reason` says why
};

struct png_result {
    png_failure failure = png_failure::none;
    std::string reason;
};

// Writes a 640 x 480, 8-bit RGB, non-interlaced PNG with no ancillary chunk to `stream`.
// The stream stays open; checking and closing it is the caller's part.
png_result write_rgb_png(std::FILE* stream, std::span<const std::uint8_t, rgb_rows_bytes> rows);

}  // namespace zel
