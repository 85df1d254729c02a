// The companding table as the generator wrote it at build time.
#include "demosaic/colour.hpp"

namespace zel {

namespace {

alignas(64) constexpr float cube_root_table_entries[CUBE_ROOT_ENTRIES] = {
#include "cube_root_table.inc"
};

}  // namespace

const float* builtin_cube_root_table() {
    return cube_root_table_entries;
}

}  // namespace zel
