/*
 * Encodes a picture as a TIFF in memory by handing libtiff a set of file callbacks that work on a
 * byte vector. write_rgb_tiff opens a client handle over a memory_file, sets the tags, then
 * gathers rows into strips and passes them on in order; libtiff calls back into write_proc and
 * seek_proc, which grow or overwrite the vector. The callbacks share the memory_file, where a
 * failed allocation or libtiff's first error is noted, and the result is built from it. Tags must
 * be set before the first strip, and the directory is written after the last.
 */
#include "output/tiff_writer.hpp"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "core/frame.hpp"
#include "output/picture_libraries.hpp"

namespace zel {

namespace {

// Rows a strip: the fastest measured (a 16-bit frame: 0.11 ms at 16 rows, 0.12 ms at 1, 2.2 ms
// as one strip, whose 1.8 MB buffer is new memory each time); 30 KiB of strip at 16 bits.
constexpr std::uint32_t rows_per_strip = 16;

// The file libtiff writes, grown in `bytes` from `start`; libtiff seeks back to patch its
// directory offsets, and reads nothing back.
struct memory_file {
    std::vector<std::uint8_t>& bytes;
    // Where the TIFF begins in `bytes`. Offsets inside a TIFF count from its own first byte, so
    // the callbacks add this to each position and whatever the vector held before stays untouched.
    std::size_t start;
    // The file position relative to `start`, moved by reads, writes and seeks alike.
    std::uint64_t at = 0;
    bool out_of_memory = false;
    std::string message;  // libtiff's first error, in its own words
};

memory_file& file_of(thandle_t handle) {
    return *static_cast<memory_file*>(handle);
}

// Overwrites or extends at the current position: with start 100, at 8 and size 4 it fills bytes
// 108 to 111 and needs a vector of 112.
tmsize_t write_proc(thandle_t handle, void* data, tmsize_t size) {
    memory_file& file = file_of(handle);
    const std::size_t end = file.start + file.at + static_cast<std::size_t>(size);
    try {
        // Grows only, since a write after a seek back lands inside existing data and must not cut
        // off what follows. A gap left by a seek past the end is filled with zeros.
        if (file.bytes.size() < end) file.bytes.resize(end);
    } catch (const std::bad_alloc&) {
        // An exception must not pass through libtiff's C frames, so the flag carries the cause and
        // the short count tells libtiff that the write failed.
        file.out_of_memory = true;
        return 0;
    }
    std::memcpy(file.bytes.data() + file.start + file.at, data, static_cast<std::size_t>(size));
    file.at += static_cast<std::uint64_t>(size);
    return size;
}

tmsize_t read_proc(thandle_t handle, void* data, tmsize_t size) {
    memory_file& file = file_of(handle);
    const std::uint64_t held = file.bytes.size() - file.start;
    // At or past the end nothing is left; without this test the unsigned subtraction below would
    // wrap to a huge count.
    if (file.at >= held) return 0;
    const auto count = static_cast<std::size_t>(
        std::min<std::uint64_t>(held - file.at, static_cast<std::uint64_t>(size)));
    std::memcpy(data, file.bytes.data() + file.start + file.at, count);
    file.at += count;
    return static_cast<tmsize_t>(count);
}

// toff_t is unsigned, so a negative offset arrives wrapped around; the addition wraps back and
// still lands on the right position.
toff_t seek_proc(thandle_t handle, toff_t offset, int whence) {
    memory_file& file = file_of(handle);
    const std::uint64_t size = file.bytes.size() - file.start;
    if (whence == SEEK_CUR) {
        file.at += offset;
    } else if (whence == SEEK_END) {
        file.at = size + offset;
    } else {
        file.at = offset;
    }
    return file.at;
}

// The vector belongs to the caller, so there is nothing to release.
int close_proc(thandle_t) {
    return 0;
}

toff_t size_proc(thandle_t handle) {
    memory_file& file = file_of(handle);
    return file.bytes.size() - file.start;
}

// Zero declines the mapping, which leaves libtiff with the read and seek callbacks.
int map_proc(thandle_t, void**, toff_t*) {
    return 0;
}

void unmap_proc(thandle_t, void*, toff_t) {}

// libtiff's errors kept for the message, its warnings dropped: the stages never print.
int keep_error(TIFF*, void* user, const char*, const char* format, va_list arguments) {
    std::string& message = static_cast<memory_file*>(user)->message;
    // Later errors are often consequences of the first, so only that one is kept, cut to 255
    // characters.
    if (message.empty()) {
        char text[256];
        std::vsnprintf(text, sizeof text, format, arguments);
        message = text;
    }
    // Non-zero marks the error as handled, so libtiff does not go on to its global handler, which
    // would print.
    return 1;
}

int drop_warning(TIFF*, void*, const char*, const char*, va_list) {
    return 1;
}

// The deleters carry the function table because libtiff is reached through pointers looked up at
// run time; the table has to outlive the handles.
struct tiff_closer {
    const tiff_functions* library;
    void operator()(TIFF* tiff) const { library->close(tiff); }
};

struct options_freer {
    const tiff_functions* library;
    void operator()(TIFFOpenOptions* options) const { library->options_free(options); }
};

// Stops at the first tag libtiff refuses. The compression comes before the predictor because the
// predictor tag belongs to the codec and is unknown until that codec is chosen. The arguments are
// variadic, so the scoped enum needs its cast to a plain integer.
bool set_fields(const tiff_functions& library, TIFF* tiff, sample_depth depth,
                const picture_notes& notes, tiff_compression compression) {
    const std::string software = software_name();
    const std::string description = sources_description(notes);
    const bool deflated = compression == tiff_compression::deflate;
    const auto TIFFSetField = library.set_field;
    return TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, frame_width) == 1 &&
           TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, frame_height) == 1 &&
           TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, static_cast<unsigned>(depth)) == 1 &&
           TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, 3) == 1 &&
           TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB) == 1 &&
           TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG) == 1 &&
           TIFFSetField(tiff, TIFFTAG_ORIENTATION, ORIENTATION_TOPLEFT) == 1 &&
           TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, rows_per_strip) == 1 &&
           TIFFSetField(tiff, TIFFTAG_COMPRESSION,
                        deflated ? COMPRESSION_ADOBE_DEFLATE : COMPRESSION_NONE) == 1 &&
           (!deflated || TIFFSetField(tiff, TIFFTAG_PREDICTOR, PREDICTOR_HORIZONTAL) == 1) &&
           TIFFSetField(tiff, TIFFTAG_SOFTWARE, software.c_str()) == 1 &&
           TIFFSetField(tiff, TIFFTAG_IMAGEDESCRIPTION, description.c_str()) == 1;
}

// The rows of strip `strip` into `into`, 16-bit channels in the file's (little-endian) order.
std::size_t gather_strip(const row_supplier& row, std::uint32_t strip, sample_depth depth,
                         std::uint8_t* into) {
    const std::size_t row_bytes = row_bytes_of(depth);
    const std::uint32_t first = strip * rows_per_strip;
    // The last strip is shorter when the height is no multiple of rows_per_strip.
    const std::uint32_t end = std::min(first + rows_per_strip, frame_height);
    for (std::uint32_t r = first; r < end; ++r, into += row_bytes) {
        const std::uint8_t* from = row(r);
        if (depth == sample_depth::eight) {
            std::memcpy(into, from, row_bytes);
            continue;
        }
        for (std::size_t i = 0; i < row_bytes; i += 2) {
            // The supplier gives the most significant byte first: 0x1234 comes as 12 34 and is
            // stored as 34 12.
            into[i] = from[i + 1];
            into[i + 1] = from[i];
        }
    }
    return std::size_t{end - first} * row_bytes;
}

}  // namespace

png_result write_rgb_tiff(std::vector<std::uint8_t>& bytes, const row_supplier& row,
                          sample_depth depth, const picture_notes& notes,
                          tiff_compression compression) {
    const loaded_library<tiff_functions>& loaded = tiff_library();
    if (loaded.functions == nullptr)
        return {conversion_failure::picture_library, loaded.problem, 0};
    const tiff_functions& library = *loaded.functions;
    // Starts at the vector's present end, so the picture is appended.
    memory_file file{bytes, bytes.size(), 0, false, {}};
    const std::unique_ptr<TIFFOpenOptions, options_freer> options(library.options_alloc(),
                                                                  {&library});
    if (!options) return {conversion_failure::out_of_memory, {}, 0};
    library.set_error_handler(options.get(), keep_error, &file);
    library.set_warning_handler(options.get(), drop_warning, &file);
    const auto failed = [&file, &bytes]() -> png_result {
        bytes.resize(file.start);
        // Tested before the message, because libtiff also words a failed write as an error of its
        // own.
        if (file.out_of_memory) return {conversion_failure::out_of_memory, {}, 0};
        return {conversion_failure::picture_library,
                file.message.empty() ? "libtiff failed" : file.message, 0};
    };
    // "l": little-endian whatever the host, so that every build writes the same file; "m": no
    // mapping of the memory that is not there.
    std::unique_ptr<TIFF, tiff_closer> tiff(
        library.client_open("picture", "wlm", &file, read_proc, write_proc, seek_proc, close_proc,
                            size_proc, map_proc, unmap_proc, options.get()),
        {&library});
    if (!tiff || !set_fields(library, tiff.get(), depth, notes, compression)) return failed();
    std::vector<std::uint8_t> strip_bytes;
    try {
        strip_bytes.resize(rows_per_strip * row_bytes_of(depth));
    } catch (const std::bad_alloc&) {
        return {conversion_failure::out_of_memory, {}, 0};
    }
    // Rounded up so that a partial strip counts: 480 rows give 495 / 16 = 30, and 481 would give
    // 31.
    const std::uint32_t strips = (frame_height + rows_per_strip - 1) / rows_per_strip;
    // Ascending strips ask for each row once, top first, so the supplier may still be producing
    // the later ones.
    for (std::uint32_t strip = 0; strip < strips; ++strip) {
        const std::size_t size = gather_strip(row, strip, depth, strip_bytes.data());
        if (library.write_encoded_strip(tiff.get(), strip, strip_bytes.data(),
                                        static_cast<tmsize_t>(size)) < 0) {
            return failed();
        }
    }
    if (library.write_directory(tiff.get()) != 1) return failed();
    // Closing can still write through write_proc, so it comes before the last look at
    // out_of_memory and while `file` is alive.
    tiff.reset();
    if (file.out_of_memory) return failed();
    return {};
}

}  // namespace zel
