// The whole conversion in memory: raw frame and gains in, 8-bit rows or PNG bytes out.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "driver/frame.hpp"
#include "output/flat_field.hpp"
#include "output/png_writer.hpp"

namespace zel {

// Mosaic placement, demosaic and flat-field quantisation: rgb_rows_bytes of output rows.
std::vector<std::uint8_t> render_rgb_rows(raw_frame frame, const flat_field& gains);

struct png_bytes {
    png_result result;
    std::vector<std::uint8_t> bytes;  // the complete file when result.failure is none
};

// The same PNG that the converter writes to disk, in memory.
png_bytes encode_png_in_memory(std::span<const std::uint8_t, rgb_rows_bytes> rows);

}  // namespace zel
