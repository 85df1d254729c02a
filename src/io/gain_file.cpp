#include "io/gain_file.hpp"

#include "core/fault.hpp"
#include "core/flat_field.hpp"

namespace zel {

std::optional<mapped_file> read_gain_file(const std::string& path) {
    // The file's bytes: mapped, or copied where they cannot be.
    allocation_point(fault_point::gains);
    return mapped_file::open(path, flat_field_bytes);
}

}  // namespace zel
