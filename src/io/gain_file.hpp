// Reading the gain file of a run.
#pragma once

#include <optional>
#include <string>

#include "io/mapped_file.hpp"

namespace zel {

// At most flat_field_bytes of the gain file; nullopt when it cannot be opened. Whether the bytes
// hold a flat field is the conversion's check.
std::optional<mapped_file> read_gain_file(const std::string& path);

}  // namespace zel
