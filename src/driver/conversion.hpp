// The whole conversion in memory: raw frame and gains in, 8-bit rows or PNG bytes out.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "driver/frame.hpp"
#include "output/flat_field.hpp"
#include "output/png_writer.hpp"

namespace zel {

// The frame in the first raw_frame_bytes of a file's bytes; nullopt when it holds fewer.
std::optional<raw_frame> frame_of(std::span<const std::uint8_t> bytes);

// The gains in the first flat_field_bytes of a gain file's bytes, unity gains when there is no
// gain file; nullopt when the file holds fewer.
std::optional<flat_field> flat_field_of(std::optional<std::span<const std::uint8_t>> bytes);

// Mosaic placement, demosaic and flat-field quantisation: rgb_rows_bytes of output rows.
std::vector<std::uint8_t> render_rgb_rows(raw_frame frame, const flat_field& gains);

struct png_bytes {
    png_result result;
    std::vector<std::uint8_t> bytes;  // the complete file when result.failure is none
};

// The same PNG that the converter writes to disk, in memory.
png_bytes encode_png_in_memory(std::span<const std::uint8_t, rgb_rows_bytes> rows);

// The converter's path, frame bytes to PNG: the tiles run on the pool straight from the frame,
// each finished row is quantised by the worker that finished it, and the encoder takes the rows
// top-down as they become final, so the demosaic runs while the top of the picture encodes. The
// same file as encoding render_rgb_rows, byte for byte. The stream stays open. threads: tile
// workers beside the encoding thread; 0 for one per core but the encoder's, no more than there
// are tiles. Throws std::bad_alloc when its memory cannot be had.
png_result write_converted_png(std::FILE* stream, raw_frame frame, gain_span gains,
                               std::uint32_t threads = 0);

// The same, in memory.
png_bytes convert_to_png_in_memory(raw_frame frame, gain_span gains, std::uint32_t threads = 0);

enum class conversion_failure {
    none,
    short_frame,       // fewer bytes than a frame
    short_flat_field,  // a gain file with fewer bytes than a flat field
    out_of_memory,
    png,  // the encoder failed; png.failure says how
};

struct conversion_result {
    conversion_failure failure = conversion_failure::none;
    png_result png;                   // what the encoder reported, when it ran
    std::vector<std::uint8_t> bytes;  // the PNG file when failure is none
};

// What a run makes of a raw file's and a gain file's bytes (nullopt: no gain file), checked as
// the converter checks them and converted as it converts, without touching a file.
conversion_result convert_in_memory(std::span<const std::uint8_t> raw,
                                    std::optional<std::span<const std::uint8_t>> gains);

}  // namespace zel
