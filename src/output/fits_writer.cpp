#include "output/fits_writer.hpp"

#include <fitsio.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>

#include "core/frame.hpp"

namespace zel {

namespace {

constexpr std::size_t plane_samples = std::size_t{frame_width} * frame_height;
constexpr std::size_t fits_block = 2880;

// A CFITSIO built without its reentrant option keeps its memory files in one table unguarded:
// a batch's workers then take turns.
std::mutex& unguarded_library() {
    static std::mutex lock;
    return lock;
}

struct free_deleter {
    void operator()(void* memory) const { std::free(memory); }
};

// "YYYY-MM-DDThh:mm:ss" of `seconds` since 1970, UTC, as FITS dates are written.
std::string fits_date(std::int64_t seconds) {
    using namespace std::chrono;
    const sys_seconds at{std::chrono::seconds{seconds}};
    const sys_days day = floor<days>(at);
    const year_month_day date{day};
    const hh_mm_ss time{at - day};
    char text[32];
    std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02d", static_cast<int>(date.year()),
                  static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                  static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                  static_cast<int>(time.seconds().count()));
    return text;
}

// Plane `colour` of the picture, bottom row first, as CFITSIO takes it: bytes, or unsigned
// 16-bit values in the host's order.
template <typename Sample>
void fill_plane(const row_supplier& row, std::uint32_t colour, Sample* plane) {
    for (std::uint32_t y = 0; y < frame_height; ++y) {
        const std::uint8_t* from = row(frame_height - 1 - y);
        Sample* into = plane + std::size_t{y} * frame_width;
        for (std::uint32_t x = 0; x < frame_width; ++x) {
            const std::size_t at = std::size_t{x} * colour_count + colour;
            if constexpr (sizeof(Sample) == 1) {
                into[x] = from[at];
            } else {
                into[x] = static_cast<Sample>((from[2 * at] << 8U) | from[2 * at + 1]);
            }
        }
    }
}

template <typename Sample>
bool write_planes(fitsfile* file, const row_supplier& row, int type, void* buffer, int& status) {
    auto* plane = static_cast<Sample*>(buffer);
    for (std::uint32_t colour = 0; colour < colour_count; ++colour) {
        fill_plane(row, colour, plane);
        fits_write_img(file, type, LONGLONG{colour} * plane_samples + 1, plane_samples, plane,
                       &status);
        if (status != 0) return false;
    }
    return true;
}

bool write_header(fitsfile* file, sample_depth depth, const picture_notes& notes, int& status) {
    const std::string software = software_name();
    char library[64];
    std::snprintf(library, sizeof library, "%s, CFITSIO %d.%d.%d", software.c_str(), CFITSIO_MAJOR,
                  CFITSIO_MINOR, CFITSIO_MICRO);
    const std::string date = fits_date(notes.date.value_or(conversion_date()));
    const auto named = [](const std::string& name) { return name.empty() ? "none" : name.c_str(); };
    int bits = static_cast<int>(depth);
    fits_write_key_str(file, "CREATOR", software.c_str(), "program that made this file", &status);
    fits_write_key_str(file, "SOFTWARE", library, "program and FITS library", &status);
    fits_write_key_longstr(file, "FLATFILE", named(notes.flat_file), "gain file used", &status);
    fits_write_key_longstr(file, "DARKFILE", named(notes.dark_file), "master dark subtracted",
                           &status);
    fits_write_key_str(file, "DATE", date.c_str(), "UTC date of the conversion", &status);
    fits_write_key(file, TINT, "ZELDEPTH", &bits, "bits a channel the converter wrote", &status);
    fits_write_comment(
        file, "Planes 1, 2, 3: red, green, blue. Row 1 is the bottom of the picture.", &status);
    return status == 0;
}

// The file's length: its HDU's end, padded to whole FITS blocks as CFITSIO closes it.
std::size_t fits_length(fitsfile* file, int& status) {
    LONGLONG head = 0, data = 0, end = 0;
    fits_get_hduaddrll(file, &head, &data, &end, &status);
    const auto bytes = static_cast<std::size_t>(end);
    return (bytes + fits_block - 1) / fits_block * fits_block;
}

png_result library_failure(int status) {
    char text[FLEN_STATUS] = {};
    fits_get_errstatus(status, text);
    fits_clear_errmsg();
    if (status == MEMORY_ALLOCATION) return {conversion_failure::out_of_memory, {}, 0};
    return {conversion_failure::picture_library, text, 0};
}

png_result write_fits_locked(std::vector<std::uint8_t>& bytes, const row_supplier& row,
                             sample_depth depth, const picture_notes& notes) {
    const bool sixteen = depth == sample_depth::sixteen;
    // Taken before CFITSIO holds anything, so that running out leaves nothing open.
    const std::unique_ptr<std::uint16_t[]> plane =
        std::make_unique_for_overwrite<std::uint16_t[]>(plane_samples);
    // Header blocks and the data in one allocation, grown only if the header outgrows them.
    std::size_t memory_size = 2 * fits_block + rows_bytes_of(depth) + fits_block;
    void* memory = std::malloc(memory_size);
    if (memory == nullptr) return {conversion_failure::out_of_memory, {}, 0};
    fitsfile* file = nullptr;
    int status = 0;
    // CFITSIO may move the memory: it is freed where it ends up, whatever happens.
    struct holder {
        void*& memory;
        ~holder() { std::free(memory); }
    } held{memory};
    if (fits_create_memfile(&file, &memory, &memory_size, fits_block, std::realloc, &status) != 0) {
        return library_failure(status);
    }
    long axes[3] = {frame_width, frame_height, colour_count};
    fits_create_img(file, sixteen ? USHORT_IMG : BYTE_IMG, 3, axes, &status);
    bool written = status == 0 && write_header(file, depth, notes, status);
    written =
        written && (sixteen ? write_planes<std::uint16_t>(file, row, TUSHORT, plane.get(), status)
                            : write_planes<std::uint8_t>(file, row, TBYTE, plane.get(), status));
    if (written) fits_write_chksum(file, &status);
    const std::size_t length = status == 0 ? fits_length(file, status) : 0;
    int closed = 0;
    fits_close_file(file, &closed);
    if (status == 0) status = closed;
    if (status != 0) return library_failure(status);
    if (length > memory_size)
        return {conversion_failure::picture_library, "FITS file cut short", 0};
    const auto* start = static_cast<const std::uint8_t*>(memory);
    bytes.insert(bytes.end(), start, start + length);
    return {};
}

}  // namespace

png_result write_rgb_fits(std::vector<std::uint8_t>& bytes, const row_supplier& row,
                          sample_depth depth, const picture_notes& notes) {
    try {
        if (fits_is_reentrant() != 0) return write_fits_locked(bytes, row, depth, notes);
        const std::lock_guard<std::mutex> turn(unguarded_library());
        return write_fits_locked(bytes, row, depth, notes);
    } catch (const std::bad_alloc&) {
        return {conversion_failure::out_of_memory, {}, 0};
    }
}

}  // namespace zel
