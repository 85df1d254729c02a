// FITS encoding of the output rows with CFITSIO, in memory: one primary image of three planes
// (NAXIS3 = 3: red, green, blue), BITPIX 8, or 16 with BZERO 32768 for unsigned 16-bit channels.
// FITS counts rows from the bottom: the file's first row is the picture's last, so that a viewer
// that puts row 1 at the bottom (DS9, astropy's origin='lower') shows it upright.
#pragma once

#include <cstdint>
#include <vector>

#include "output/picture_format.hpp"
#include "output/png_writer.hpp"
#include "output/quantise.hpp"

namespace zel {

// The FITS file of the rows `row` gives (row_bytes_of `depth`, 16-bit channels most significant
// byte first, top row first), appended to `bytes`: its header holds CREATOR, SOFTWARE, FLATFILE,
// DARKFILE ('none' for either unused), DATE (the notes', else conversion_date()), ZELDEPTH and
// the CHECKSUM and DATASUM of the HDU. A failure of CFITSIO's comes back as picture_library with
// its words; running out of memory as out_of_memory.
png_result write_rgb_fits(std::vector<std::uint8_t>& bytes, const row_supplier& row,
                          sample_depth depth, const picture_notes& notes);

}  // namespace zel
