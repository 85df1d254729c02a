// The writer of the compression levels other than libpng's defaults: the PNG's chunks and their
// CRCs written here, the rows filtered as the default writer filters them, and the filtered rows
// deflated by zlib or libdeflate (libpng takes no rows filtered already).
#pragma once

#include <cstdint>
#include <cstdio>
#include <vector>

#include "output/png_writer.hpp"
#include "output/quantise.hpp"

namespace zel {

// Where the encoded bytes go: a stream, or the end of a byte vector.
struct png_sink {
    std::FILE* stream = nullptr;
    std::vector<std::uint8_t>* bytes = nullptr;
};

// The file write_rgb_png writes at `compression` (not png_compression::standard): the same IHDR,
// the same filter type byte and filtered bytes on every row, another deflate stream of them.
png_result write_deflated_png(png_sink sink, const row_supplier& row, sample_depth depth,
                              png_compression compression);

}  // namespace zel
