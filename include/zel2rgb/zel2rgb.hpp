// zel2rgb as a library: the converter's own conversion of a ZEL raw frame (640 x 480 bytes behind
// an RGGB filter array) into RGB, in memory, bit for bit what the zel2rgb program writes.
//
//     find_package(zel2rgb 0.3 REQUIRED)
//     target_link_libraries(app PRIVATE zel2rgb::zel2rgb)
//
// Nothing here prints, ends the process or keeps state between calls: each call takes its inputs
// and returns a failure value (kind none on success). Calls may run at once on many threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zel2rgb/version.hpp"  // ZEL2RGB_VERSION_STRING, _MAJOR, _MINOR

namespace zel2rgb {

inline constexpr std::uint32_t width = 640;
inline constexpr std::uint32_t height = 480;
inline constexpr std::size_t frame_bytes = std::size_t{width} * height;  // one byte a site
inline constexpr std::size_t rgb_samples =
    frame_bytes * 3;  // red, green, blue a pixel, row 0 first
// A gain file: red, green and blue gains a pixel, unsigned 16-bit little-endian, 0x8000 unity.
inline constexpr std::size_t gain_file_bytes = rgb_samples * 2;

enum class failure_kind {
    none,
    frame_unopened,      // the frame file cannot be opened (error)
    frame_unreadable,    // reading it failed (error, or problem)
    frame_short,         // fewer than frame_bytes (bytes: how many)
    frame_is_picture,    // the file begins with the PNG signature
    gains_short,         // fewer than gain_file_bytes (bytes)
    gains_unreadable,    // the gain file cannot be read (error, or problem)
    dark_wrong_size,     // a dark frame must be exactly frame_bytes (bytes)
    output_not_picture,  // a file at the output's name is neither empty nor a PNG: kept
    output_unavailable,  // the output cannot be created (error)
    output_unwritable,   // writing, syncing or renaming it failed (error)
    png_write_struct,    // libpng could not set up its structures
    png_info_struct,
    out_of_memory,
    wrong_buffer_size,  // an RGB buffer that is not rgb_samples long (bytes: its length)
    unusable_name,      // a path holding a NUL byte, or an empty output path: no file has it
    frame_is_tiff,      // the file begins as a TIFF
    frame_is_fits,      // the file begins as a FITS file
    output_not_tiff,    // a file at the output's name is neither empty nor a TIFF: kept
    output_not_fits,    // a file at the output's name is neither empty nor a FITS file: kept
};

// Why a file that is there cannot be read, where no errno says it.
enum class file_problem { none, not_regular, changed_while_read };

struct failure {
    failure_kind kind = failure_kind::none;
    int error = 0;            // the errno behind it, where one tells
    std::uint64_t bytes = 0;  // the size found, for the size refusals
    file_problem problem = file_problem::none;

    explicit operator bool() const noexcept { return kind != failure_kind::none; }
};

// The words the zel2rgb program prints for `what`, about the file it calls `name` (without a line
// end): "ERROR reading NAME: 100 bytes, a frame needs 307200".
std::string message_of(const failure& what, std::string_view name);

// Flat-field gains, checked as the program checks a gain file; default-constructed: unity gains.
// Copies share the bytes.
class gains {
  public:
    gains() = default;

    // A gain file's bytes: fewer than gain_file_bytes are refused (gains_short), more convert by
    // their first gain_file_bytes.
    static failure from_bytes(std::span<const std::uint8_t> bytes, gains& into);
    // The file read whole once, with the program's checks: a regular file, unchanged while it is
    // read; a missing one is refused too (gains_unreadable, ENOENT), a path holding a NUL byte
    // before anything is read (unusable_name).
    static failure from_file(const std::string& path, gains& into);

    bool unity() const noexcept { return bytes_ == nullptr; }
    // The file from_file read, which a TIFF's or a FITS's header names; empty for gains from bytes.
    const std::string& file_name() const noexcept { return file_name_; }
    // The gain file's first gain_file_bytes; empty for unity gains.
    std::span<const std::uint8_t> bytes() const noexcept;

  private:
    std::shared_ptr<const std::vector<std::uint8_t>> bytes_;
    std::string file_name_;
};

// How a PNG's rows are deflated. Every level gives the same header, pixels and row filters, which
// every decoder reads alike; only the files' size and the time to write them differ.
enum class png_compression {
    standard,  // libpng's defaults: the program's file, byte for byte
    fast,      // zlib's run-length strategy: a fifth of the time, files a few tenths of % larger
    fastest,   // libdeflate at level 1: less time still, files about 5% larger
    small,     // libdeflate at level 12: files about 3% smaller, for more time
};

struct options {
    gains flat_field = {};
    // A master dark, taken from every site first (max(0, raw - dark)): exactly frame_bytes, or
    // empty for none.
    std::span<const std::uint8_t> dark = {};
    // Threads one conversion may keep busy; 0: the CPUs this process may use (its affinity and
    // its control group's quota). 1 starts no thread, for callers that run many frames at once.
    std::uint32_t threads = 0;
    // For the PNG of convert_to_png and convert_file.
    png_compression compression = png_compression::standard;
};

enum class depth { eight = 8, sixteen = 16 };

// The picture files the program writes: PNG, TIFF (RGB, uncompressed strips, little-endian) and
// FITS (three planes, red, green, blue, the bottom row first, BZERO 32768 at 16 bits), whose
// headers name the gain file (gains::file_name, else "(in memory)") and the dark.
enum class picture_format { png, tiff, fits };

// One frame's bytes (its first frame_bytes; fewer are refused, and so are bytes that begin as a
// PNG, as the program refuses such a frame file) into rgb_samples channels, row 0 first: 8-bit, or
// 16-bit on the 8-bit scale times 256, in the host's byte order.
failure convert(std::span<const std::uint8_t> frame, std::span<std::uint8_t> rgb,
                const options& settings = {});
failure convert(std::span<const std::uint8_t> frame, std::span<std::uint16_t> rgb,
                const options& settings = {});

// The same into the PNG file the program writes, byte for byte, replacing `png`'s content.
failure convert_to_png(std::span<const std::uint8_t> frame, std::vector<std::uint8_t>& png,
                       const options& settings = {}, depth bits = depth::eight);

// The same into the program's TIFF or FITS file (or PNG), replacing `bytes`' content.
failure convert_to_picture(std::span<const std::uint8_t> frame, std::vector<std::uint8_t>& bytes,
                           picture_format format, const options& settings = {},
                           depth bits = depth::eight);

// RGB channels in hand (rgb_samples of them, as convert gives them) into the program's PNG.
failure encode_png(std::span<const std::uint8_t> rgb, std::vector<std::uint8_t>& png,
                   png_compression level = png_compression::standard);
failure encode_png(std::span<const std::uint16_t> rgb, std::vector<std::uint8_t>& png,
                   png_compression level = png_compression::standard);

// The same into a TIFF or FITS file (or a PNG at the standard level), whose header records its
// sources as not known.
failure encode_picture(std::span<const std::uint8_t> rgb, std::vector<std::uint8_t>& bytes,
                       picture_format format);
failure encode_picture(std::span<const std::uint16_t> rgb, std::vector<std::uint8_t>& bytes,
                       picture_format format);

// The frame file at `frame_path` converted into the picture at `output_path` (a PNG, or a TIFF
// or FITS by `format`) as a run of the program converts one: the frame read and checked, the
// output's name checked (a file there must be empty or a picture of that format), a temporary file
// beside it written, synced and renamed into place, so that a failure leaves nothing new behind. No
// gain file is looked for (the settings' gains are used), and no signal handler is installed: a
// signal that ends the process may leave the temporary. A path holding a NUL byte, or an empty
// output path (output_name gives the program's), is refused before any file is touched
// (unusable_name).
failure convert_file(const std::string& frame_path, const std::string& output_path,
                     const options& settings = {}, depth bits = depth::eight,
                     picture_format format = picture_format::png);

// The program's name for a frame's picture: "frame_rgb.png" beside "frame.raw" ("frame_rgb.tif",
// "frame_rgb.fits").
std::string output_name(std::string_view frame_path, picture_format format = picture_format::png);

}  // namespace zel2rgb
