// What can fail, from a stage up to a message: the stages, the conversion, the reading of files
// and the per-frame sequence report one of these, carried up unchanged. The programs turn it into
// their words and exit status (frame/failures.hpp, apps/failures.hpp); the library hands it to
// its callers as zel2rgb::failure_kind, which is the first part of this list by construction
// (library.cpp asserts every value).
#pragma once

#include <cstddef>

// The failures a caller of the library is told of, in the order of zel2rgb::failure_kind.
#define ZEL_CALLER_FAILURES(X)                                                                 \
    X(none)                                                                                    \
    X(frame_unopened)     /* ERROR opening IN */                                               \
    X(frame_unreadable)   /* ERROR reading IN: REASON */                                       \
    X(frame_short)        /* ERROR reading IN: N bytes, a frame needs 307200 */                \
    X(frame_is_picture)   /* ERROR IN is a PNG picture, not a raw frame */                     \
    X(gains_short)        /* ERROR reading GAINS: N bytes, a flatfield needs 1843200 */        \
    X(gains_unreadable)   /* ERROR reading GAINS: REASON */                                    \
    X(dark_wrong_size)    /* ERROR reading DARK: N bytes, a dark frame needs exactly 307200 */ \
    X(output_not_picture) /* ERROR OUT exists and is not a PNG file */                         \
    X(output_unavailable) /* Error opening OUT for output */                                   \
    X(output_unwritable)  /* Error writing OUT: REASON (an errno's, or libpng's own) */        \
    X(png_write_struct)   /* An internal error #1 occured. */                                  \
    X(png_info_struct)    /* An internal error #2 occured. */                                  \
    X(out_of_memory)      /* ERROR out of memory */                                            \
    X(wrong_buffer_size)  /* an RGB buffer that is not a picture's (the library's callers') */ \
    X(unusable_name)      /* a name no file can have: a NUL byte in it, or empty */            \
    X(frame_is_tiff)      /* ERROR IN is a TIFF picture, not a raw frame */                    \
    X(frame_is_fits)      /* ERROR IN is a FITS picture, not a raw frame */                    \
    X(output_not_tiff)    /* ERROR OUT exists and is not a TIFF file */                        \
    X(output_not_fits)    /* ERROR OUT exists and is not a FITS file */

// The ones only the programs meet: a run goes on without a gain file, and reads a dark file.
#define ZEL_PROGRAM_FAILURES(X)                                                    \
    X(gains_missing)   /* GAINS flatfield not found: a note, unity gains follow */ \
    X(dark_unreadable) /* ERROR reading DARK: REASON */

namespace zel {

enum class failure {
#define ZEL_FAILURE_ENUMERATOR(name) name,
    ZEL_CALLER_FAILURES(ZEL_FAILURE_ENUMERATOR) ZEL_PROGRAM_FAILURES(ZEL_FAILURE_ENUMERATOR)
#undef ZEL_FAILURE_ENUMERATOR
    // libpng gave up while writing: the reason is its own words.
    png_library = output_unwritable,
    // libtiff or CFITSIO gave up on a picture in memory: likewise.
    picture_library = output_unwritable,
};

#define ZEL_FAILURE_COUNT(name) +1
inline constexpr std::size_t caller_failure_count = 0 ZEL_CALLER_FAILURES(ZEL_FAILURE_COUNT);
inline constexpr std::size_t failure_count =
    caller_failure_count ZEL_PROGRAM_FAILURES(ZEL_FAILURE_COUNT);
#undef ZEL_FAILURE_COUNT

// The conversion's name for it.
using conversion_failure = failure;

}  // namespace zel
