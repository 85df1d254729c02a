// PNG encoding of the output rows with libpng's default compression and filters: the file libpng
// writes at its defaults, byte for byte, though the writer picks each row's filter itself. The
// other compression levels keep the header, the pixels and the filters and deflate them otherwise.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "core/failure.hpp"
#include "output/quantise.hpp"

namespace zel {

// How the filtered rows are deflated; every level gives the same header, pixels and row filters.
enum class png_compression : std::uint8_t {
    standard,  // libpng's defaults, byte for byte: the file of a single run
    fast,      // zlib's run-length strategy, streamed as the rows come
    fastest,   // libdeflate at level 1, on the whole image once its last row is in
    small,     // libdeflate at level 12, likewise
};

struct png_result {
    conversion_failure failure = conversion_failure::none;
    std::string reason;  // for png_library without an errno: libpng's own words
    int error = 0;       // for png_library: the errno of the write that failed, where one did
};

// Writes a 640 x 480, 8-bit RGB, non-interlaced PNG with no ancillary chunk to `stream`.
// The stream stays open; checking and closing it is the caller's part.
png_result write_rgb_png(std::FILE* stream, std::span<const std::uint8_t, rgb_rows_bytes> rows);

// Gives the encoder row r (row_bytes_of its depth), top row first; it may wait until the row is
// final. A row stays where it is until the encoding ends: the next row's filter reads it.
using row_supplier = std::function<const std::uint8_t*(std::uint32_t row)>;

// The same file, taking each row only when the encoder reaches it; at 16 bits a channel the
// header says so and the rows hold two bytes a channel, most significant first.
png_result write_rgb_png(std::FILE* stream, const row_supplier& row,
                         sample_depth depth = sample_depth::eight,
                         png_compression compression = png_compression::standard);

// The same file appended to `bytes`, with no stream between (open_memstream's growth cost the
// encoder 3% in the benchmarks).
png_result write_rgb_png(std::vector<std::uint8_t>& bytes, const row_supplier& row,
                         sample_depth depth = sample_depth::eight,
                         png_compression compression = png_compression::standard);

}  // namespace zel
