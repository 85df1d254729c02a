// Every failure the command lines report about a file or a conversion, with its message and its
// exit status, in one table: a single run, a batch and zelflat say each one alike. The layers
// below report a failure value and an errno; the words are chosen here alone.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error_text.hpp"
#include "core/failure.hpp"
#include "io/dark_file.hpp"
#include "io/gain_file.hpp"
#include "output/picture_format.hpp"

namespace zel {

enum class failure {
    frame_unopened,      // ERROR opening IN
    frame_unreadable,    // ERROR reading IN: REASON
    frame_short,         // ERROR reading IN: N bytes, a frame needs 307200
    frame_is_picture,    // ERROR IN is a PNG picture, not a raw frame
    gains_missing,       // GAINS flatfield not found: a note, the run goes on with unity gains
    gains_short,         // ERROR reading GAINS: N bytes, a flatfield needs 1843200
    gains_unreadable,    // ERROR reading GAINS: REASON
    dark_wrong_size,     // ERROR reading DARK: N bytes, a dark frame needs exactly 307200
    dark_unreadable,     // ERROR reading DARK: REASON
    output_not_picture,  // ERROR OUT exists and is not a PNG file
    output_unavailable,  // Error opening OUT for output
    output_unwritable,   // Error writing OUT: REASON
    png_write_struct,    // An internal error #1 occured.
    png_info_struct,     // An internal error #2 occured.
    out_of_memory,       // ERROR out of memory
    frame_is_tiff,       // ERROR IN is a TIFF picture, not a raw frame
    frame_is_fits,       // ERROR IN is a FITS picture, not a raw frame
    output_not_tiff,     // ERROR OUT exists and is not a TIFF file
    output_not_fits,     // ERROR OUT exists and is not a FITS file
};

// frame_is_picture and output_not_picture for a picture of `format`.
failure frame_is_picture_of(picture_format format);
failure output_not_picture_of(picture_format format);

// The message of `what` about the file at `path`, as a single run prints it (ended by a line
// end where that has one): `bytes` where a size is wrong, `reason` where a file cannot be used.
// Throws std::bad_alloc when the text cannot be held.
std::string message_of(failure what, std::string_view path, std::uint64_t bytes = 0,
                       std::string_view reason = {});

// A conversion's success: "IN -> OUT : Done!", without a line end.
std::string done_message(std::string_view input, std::string_view output);

// A frame left alone by `--update`, its picture current: "IN -> OUT : up to date", without a
// line end.
std::string up_to_date_message(std::string_view input, std::string_view output);

// The exit status a run ends with after `what`.
int status_of(failure what);

// A failed conversion's failure; `failed` must not be none.
failure failure_of(conversion_failure failed);

// The gain file as a run takes it: nullopt when its gains are used; gains_missing (unity gains),
// gains_short or gains_unreadable otherwise.
std::optional<failure> failure_of(const gain_file& gains);

// A master dark as a batch takes it: nullopt when it is used; dark_wrong_size or
// dark_unreadable otherwise.
std::optional<failure> failure_of(const dark_file& dark);

// The message of a calibration file's failure, named `path`.
std::string message_of(failure what, std::string_view path, const gain_file& gains);
std::string message_of(failure what, std::string_view path, const dark_file& dark);

// Why a file cannot be used, in words: the text of its errno, "not a regular file", or
// "changed while it was read".
std::string reason_of(const file_fault& fault);

}  // namespace zel
