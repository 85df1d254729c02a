// TIFF encoding of the output rows with libtiff, in memory: RGB, 8 or 16 bits a channel,
// little-endian, in strips, with the program and its sources in the Software and
// ImageDescription tags.
#pragma once

#include <cstdint>
#include <vector>

#include "output/picture_format.hpp"
#include "output/png_writer.hpp"
#include "output/quantise.hpp"

namespace zel {

// How the strips are stored. Both are lossless; the program writes them uncompressed (the
// benchmark figures are beside the choice in tiff_writer.cpp).
enum class tiff_compression : std::uint8_t {
    none,
    deflate,  // zlib with the horizontal predictor
};

// The TIFF of the rows `row` gives (row_bytes_of `depth`, 16-bit channels most significant byte
// first, top row first), appended to `bytes`. A failure of libtiff's comes back as
// picture_library with its words; running out of memory as out_of_memory.
png_result write_rgb_tiff(std::vector<std::uint8_t>& bytes, const row_supplier& row,
                          sample_depth depth, const picture_notes& notes,
                          tiff_compression compression = tiff_compression::none);

}  // namespace zel
