// Why a conversion failed: the stages and the conversion report one of these, and the command
// lines turn it into their message and exit status (apps/failures.hpp).
#pragma once

namespace zel {

enum class conversion_failure {
    none,
    short_frame,       // the frame file holds fewer bytes than a frame
    short_flat_field,  // the gain file holds fewer bytes than a flat field
    out_of_memory,     // an allocation failed, libpng's and zlib's included
    png_write_struct,  // libpng could not create its write structure
    png_info_struct,   // libpng could not create its info structure
    png_library,       // libpng gave up while writing; the reason says why
    picture_library,   // libtiff or CFITSIO gave up on a picture in memory; likewise
};

}  // namespace zel
