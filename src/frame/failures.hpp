// The words of every failure, one table for the programs and the library alike: a single run, a
// batch, a watch, zelflat and the library's message_of say each one the same. The layers below
// report a failure value and an errno; the words are chosen here alone. Nothing here prints.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/failure.hpp"
#include "io/dark_file.hpp"
#include "io/file_fault.hpp"
#include "io/gain_file.hpp"
#include "output/picture_format.hpp"

namespace zel {

// The messages, as printf formats. Only the ones that say so end with a line end, so that the
// converter's messages run on into each other as they always have.
namespace message {
inline constexpr const char* opening = "ERROR opening %s\n";
inline constexpr const char* short_frame = "ERROR reading %s: %llu bytes, a frame needs %zu\n";
inline constexpr const char* short_flat_field =
    "ERROR reading %s: %llu bytes, a flatfield needs %zu\n";
inline constexpr const char* unreadable = "ERROR reading %s: %s\n";
inline constexpr const char* not_regular = "not a regular file";
inline constexpr const char* flat_field_missing = "%s flatfield not found";
inline constexpr const char* wrong_size_dark =
    "ERROR reading %s: %llu bytes, a dark frame needs exactly %zu\n";
inline constexpr const char* output_unavailable = "Error opening %s for output";
inline constexpr const char* writing = "Error writing %s: %s\n";
inline constexpr const char* out_of_memory = "ERROR out of memory\n";
inline constexpr const char* png_write_struct = "An internal error #1 occured.";
inline constexpr const char* png_info_struct = "An internal error #2 occured.";
inline constexpr const char* png_frame = "ERROR %s is a PNG picture, not a raw frame\n";
inline constexpr const char* not_png_output = "ERROR %s exists and is not a PNG file\n";
inline constexpr const char* tiff_frame = "ERROR %s is a TIFF picture, not a raw frame\n";
inline constexpr const char* fits_frame = "ERROR %s is a FITS picture, not a raw frame\n";
inline constexpr const char* not_tiff_output = "ERROR %s exists and is not a TIFF file\n";
inline constexpr const char* not_fits_output = "ERROR %s exists and is not a FITS file\n";
inline constexpr const char* wrong_buffer_size = "RGB buffer of %llu samples, a picture needs %zu";
inline constexpr const char* unusable_name = "ERROR no file can be named \"%s\"";
}  // namespace message

// frame_is_picture and output_not_picture for a picture of `format`.
failure frame_is_picture_of(picture_format format);
failure output_not_picture_of(picture_format format);

// The message of `what` about the file at `path`, as a single run prints it (ended by a line
// end where that has one): `bytes` where a size is wrong, `reason` where a file cannot be used.
// Throws std::bad_alloc when the text cannot be held.

std::string message_of(failure what, std::string_view path, std::uint64_t bytes = 0,
                       std::string_view reason = {});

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
