// Why a conversion failed: the stages and the conversion report one of these, and each command
// line turns it into its message and exit status in one table.
#pragma once

namespace zel {

enum class conversion_failure {
    none,
    short_frame,          // the frame file holds fewer bytes than a frame
    short_flat_field,     // the gain file holds fewer bytes than a flat field
    unusable_flat_field,  // there is a gain file, but it cannot be read; its reader says why
    out_of_memory,        // an allocation failed, libpng's and zlib's included
    output_unavailable,   // the output file could not be created
    png_write_struct,     // libpng could not create its write structure
    png_info_struct,      // libpng could not create its info structure
    png_library,          // libpng gave up while writing; the reason says why
};

}  // namespace zel
