// The gain file of a run: a calibration file of at most a flat field's bytes.
#pragma once

#include <string>

#include "io/calibration_file.hpp"

namespace zel {

using gain_file = calibration_file;

// Whether the bytes hold a flat field is the conversion's check. Throws std::bad_alloc when the
// memory cannot be had.
gain_file read_gain_file(const std::string& path);

}  // namespace zel
