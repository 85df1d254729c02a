// Telling pictures from the files a run must not take for one or replace by one: a picture given
// as a frame (`zel2rgb --batch *` run twice), and a file at an output's name that is no picture of
// the format the run writes.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "output/picture_format.hpp"

namespace zel {

// Whether `bytes` begin with the eight bytes every PNG file begins with. A raw frame is taken
// for a picture only if its first eight samples are these, which a sensor's frame does not give.
bool begins_as_png(std::span<const std::uint8_t> bytes);

// The format whose signature `bytes` begin with: a PNG's eight bytes, a TIFF's byte order and 42
// ("II*\0" or "MM\0*"), or a FITS primary header's first card up to its value ("SIMPLE  =" then
// T in column 30); nullopt for anything else.
std::optional<picture_format> picture_format_of_bytes(std::span<const std::uint8_t> bytes);

// Whether a new picture of `format` may replace what is at `path`: nothing, a regular file that
// is empty or begins as a picture of that format, or anything that is not a regular file under
// that name: a symbolic link (the name is replaced, the file it points to neither read nor
// touched), a directory (the rename fails and says so). False for a regular file that holds
// anything else or cannot be read.
bool may_hold_picture(const std::string& path, picture_format format = picture_format::png);

}  // namespace zel
