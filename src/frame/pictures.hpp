// Telling pictures from the files a run must not take for one or replace by one: a PNG given as
// a frame (`zel2rgb --batch *` run twice), and a file at an output's name that is no picture.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace zel {

// Whether `bytes` begin with the eight bytes every PNG file begins with. A raw frame is taken
// for a picture only if its first eight samples are these, which a sensor's frame does not give.
bool begins_as_png(std::span<const std::uint8_t> bytes);

// Whether a new picture may replace what is at `path`: nothing, a regular file that is empty or
// begins as a PNG, or anything that is not a regular file under that name: a symbolic link (the
// name is replaced, the file it points to neither read nor touched), a directory (the rename
// fails and says so). False for a regular file that holds anything else or cannot be read.
bool may_hold_picture(const std::string& path);

}  // namespace zel
