// The one conversion: a raw frame's bytes and a gain file's bytes in, a PNG out, to a stream or
// to memory. The converter (a single run and a batch), the fuzzer and the benchmarks all run it;
// it asks nothing of its caller on the way.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/failure.hpp"
#include "core/flat_field.hpp"
#include "core/frame.hpp"
#include "output/picture_format.hpp"
#include "output/png_writer.hpp"
#include "output/quantise.hpp"

namespace zel {

// What a batch may ask of a conversion beyond a single run's picture; the defaults are that.
struct conversion_options {
    // A master dark of the frames' exposure, taken from every site before anything else:
    // max(0, raw - dark). It must outlive the conversion.
    std::optional<raw_frame> dark;
    sample_depth depth = sample_depth::eight;
    png_compression compression = png_compression::standard;  // of a PNG
    picture_format format = picture_format::png;
    picture_notes notes = {};  // what a TIFF's or a FITS's header says of the sources
};

// Everything a conversion works from. The bytes must outlive it.
struct conversion_input {
    std::span<const std::uint8_t> raw;  // the frame file's bytes: its first raw_frame_bytes
    // The gain file's bytes (its first flat_field_bytes), nullopt for unity gains.
    std::optional<std::span<const std::uint8_t>> gain_file;
    // Threads the conversion may keep busy, the encoder's included: the command lines pass the
    // CPUs the process may use. 1: no thread is started, the tiles run on the calling thread
    // before it encodes. 0: one per online core.
    std::uint32_t threads = 0;
    conversion_options options = {};
    // Where the picture's rows go in place of a PNG (rows_bytes_of the depth, 16-bit channels
    // most significant byte first), for callers that want the pixels; empty: encoded.
    std::span<std::uint8_t> rows = {};
};

struct conversion_result {
    conversion_failure failure = conversion_failure::none;
    std::string reason;               // for png_library without an errno: libpng's own words
    std::vector<std::uint8_t> bytes;  // the PNG, when it went to memory and nothing failed
    int error = 0;                    // for png_library: the errno of the write that failed
};

// Refuses a frame or a gain file too short to convert (short_frame before short_flat_field),
// then streams: the tiles run on the pool straight from the frame, each finished row is
// quantised by the worker that finished it, and the encoder takes the rows top-down as they
// become final. The PNG goes to `stream`, which stays open (checking and closing it is the
// caller's part), or into the result's bytes when `stream` is nullptr; or nowhere when the
// input names its own rows, which then hold the picture the PNG would. The same file as encoding
// render_rgb_rows, byte for byte. Running out of memory is a failure like the others. The
// command lines check the frame and the gains themselves before they create an output; the
// checks here are for callers that hand over any bytes (the fuzzer).
conversion_result convert_frame(const conversion_input& input, std::FILE* stream);

// The same into memory, for callers with the bytes in hand.
inline conversion_result convert_in_memory(std::span<const std::uint8_t> raw,
                                           std::optional<std::span<const std::uint8_t>> gains,
                                           std::uint32_t threads = 0,
                                           const conversion_options& options = {}) {
    return convert_frame({raw, gains, threads, options}, nullptr);
}

// The plain path the streaming one is tested against: placement, demosaic_ahd on an image plane
// and flat-field quantisation into rgb_rows_bytes of output rows.
std::vector<std::uint8_t> render_rgb_rows(raw_frame frame, const flat_field& gains);

struct png_bytes {
    png_result result;
    std::vector<std::uint8_t> bytes;  // the complete file when result.failure is none
};

// The picture of rows in hand in `format`, in memory (rows_bytes_of(depth) of them).
png_bytes encode_picture_in_memory(std::span<const std::uint8_t> rows, sample_depth depth,
                                   const conversion_options& options);

// The PNG of rows in hand, in memory: 8-bit rows, or rows_bytes_of(depth) of them at `depth`.
png_bytes encode_png_in_memory(std::span<const std::uint8_t, rgb_rows_bytes> rows);
png_bytes encode_png_in_memory(std::span<const std::uint8_t> rows, sample_depth depth,
                               png_compression compression = png_compression::standard);

// The streaming pipeline alone, on a frame and gains that passed their checks (and a frame from
// which any dark is taken already), into memory. Throws std::bad_alloc when its own blocks
// cannot be had.
png_bytes convert_to_png_in_memory(raw_frame frame, gain_span gains, std::uint32_t threads = 0,
                                   sample_depth depth = sample_depth::eight,
                                   png_compression compression = png_compression::standard);

}  // namespace zel
