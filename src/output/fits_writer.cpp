#include "output/fits_writer.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <span>
#include <string>
#include <string_view>

#include "core/frame.hpp"
#include "output/picture_libraries.hpp"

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
bool write_planes(const fits_functions& f, fitsfile* file, const row_supplier& row, int type,
                  void* buffer, int& status) {
    auto* plane = static_cast<Sample*>(buffer);
    for (std::uint32_t colour = 0; colour < colour_count; ++colour) {
        fill_plane(row, colour, plane);
        f.write_img(file, type, LONGLONG{colour} * plane_samples + 1, plane_samples, plane,
                    &status);
        if (status != 0) return false;
    }
    return true;
}

bool write_header(const fits_functions& f, fitsfile* file, sample_depth depth,
                  const picture_notes& notes, int& status) {
    const std::string software = software_name();
    char library[64];
    std::snprintf(library, sizeof library, "%s, CFITSIO %d.%d.%d", software.c_str(), CFITSIO_MAJOR,
                  CFITSIO_MINOR, CFITSIO_MICRO);
    const std::string date = fits_date(notes.date.value_or(conversion_date()));
    const auto named = [](const std::string& name) { return name.empty() ? "none" : name.c_str(); };
    int bits = static_cast<int>(depth);
    f.write_key_str(file, "CREATOR", software.c_str(), "program that made this file", &status);
    f.write_key_str(file, "SOFTWARE", library, "program and FITS library", &status);
    f.write_key_longstr(file, "FLATFILE", named(notes.flat_file), "gain file used", &status);
    f.write_key_longstr(file, "DARKFILE", named(notes.dark_file), "master dark subtracted",
                        &status);
    f.write_key_str(file, "DATE", date.c_str(), "UTC date of the conversion", &status);
    f.write_key(file, TINT, "ZELDEPTH", &bits, "bits a channel the converter wrote", &status);
    f.write_comment(file, "Planes 1, 2, 3: red, green, blue. Row 1 is the bottom of the picture.",
                    &status);
    return status == 0;
}

// 32-bit big-endian words of `bytes` (whole FITS blocks) added in ones' complement onto `sum`,
// as FITS checksums are.
std::uint32_t ones_complement_sum(std::span<const std::uint8_t> bytes, std::uint32_t sum) {
    std::uint64_t high = sum >> 16U, low = sum & 0xFFFFU;
    for (std::size_t at = 0; at + 4 <= bytes.size(); at += 4) {
        high += (std::uint32_t{bytes[at]} << 8U) | bytes[at + 1];
        low += (std::uint32_t{bytes[at + 2]} << 8U) | bytes[at + 3];
    }
    while ((high >> 16U) != 0 || (low >> 16U) != 0) {
        const std::uint64_t high_carry = high >> 16U, low_carry = low >> 16U;
        high = (high & 0xFFFFU) + low_carry;
        low = (low & 0xFFFFU) + high_carry;
    }
    return static_cast<std::uint32_t>((high << 16U) | low);
}

// The card of `key` in the header `head` (whole cards), nullptr where there is none.
char* card_of(std::span<std::uint8_t> head, std::string_view key) {
    for (std::size_t at = 0; at + 80 <= head.size(); at += 80) {
        const std::string_view card(reinterpret_cast<const char*>(head.data() + at), 80);
        const std::string_view keyword = card.substr(0, 8);
        if (keyword.substr(0, keyword.find_last_not_of(' ') + 1) == key &&
            card.substr(8, 2) == "= ") {
            return reinterpret_cast<char*>(head.data() + at);
        }
    }
    return nullptr;
}

// DATASUM and CHECKSUM of the finished file, put into the placeholders written for them: what
// fits_write_chksum writes, without the time of the writing in their comments, which would make
// two conversions of the same frame differ.
bool fill_checksums(const fits_functions& f, std::span<std::uint8_t> file, std::size_t data_start) {
    const std::span<std::uint8_t> head = file.first(data_start);
    char* const data_card = card_of(head, "DATASUM");
    char* const check_card = card_of(head, "CHECKSUM");
    if (data_card == nullptr || check_card == nullptr) return false;
    const std::uint32_t data_sum = ones_complement_sum(file.subspan(data_start), 0);
    char card[81];
    std::snprintf(card, sizeof card, "%-30s / data unit checksum",
                  ("DATASUM = '" + std::to_string(data_sum) + "'").c_str());
    std::snprintf(card, sizeof card, "%-80s", std::string(card).c_str());
    std::memcpy(data_card, card, 80);
    // The value's sixteen characters replace the zeros they were summed as.
    char encoded[FLEN_VALUE] = {};
    f.encode_chksum(ones_complement_sum(head, data_sum), TRUE, encoded);
    std::memcpy(check_card + 11, encoded, 16);
    return true;
}

// Where the file's data begin, and its length: its HDU's end, padded to whole FITS blocks as
// CFITSIO closes it.
struct fits_extent {
    std::size_t data_start = 0;
    std::size_t length = 0;
};

fits_extent extent_of(const fits_functions& f, fitsfile* file, int& status) {
    LONGLONG head = 0, data = 0, end = 0;
    f.get_hduaddrll(file, &head, &data, &end, &status);
    const auto bytes = static_cast<std::size_t>(end);
    return {static_cast<std::size_t>(data), (bytes + fits_block - 1) / fits_block * fits_block};
}

png_result library_failure(const fits_functions& f, int status) {
    char text[FLEN_STATUS] = {};
    f.get_errstatus(status, text);
    f.clear_errmsg();
    if (status == MEMORY_ALLOCATION) return {conversion_failure::out_of_memory, {}, 0};
    return {conversion_failure::picture_library, text, 0};
}

png_result write_fits_locked(const fits_functions& f, std::vector<std::uint8_t>& bytes,
                             const row_supplier& row, sample_depth depth,
                             const picture_notes& notes) {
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
    if (f.create_memfile(&file, &memory, &memory_size, fits_block, std::realloc, &status) != 0) {
        return library_failure(f, status);
    }
    long axes[3] = {frame_width, frame_height, colour_count};
    f.create_img(file, sixteen ? USHORT_IMG : BYTE_IMG, 3, axes, &status);
    bool written = status == 0 && write_header(f, file, depth, notes, status);
    written = written &&
              (sixteen ? write_planes<std::uint16_t>(f, file, row, TUSHORT, plane.get(), status)
                       : write_planes<std::uint8_t>(f, file, row, TBYTE, plane.get(), status));
    if (written) {
        f.write_key_str(file, "CHECKSUM", "0000000000000000", "HDU checksum", &status);
        f.write_key_str(file, "DATASUM", "0", "data unit checksum", &status);
    }
    const fits_extent extent = status == 0 ? extent_of(f, file, status) : fits_extent{};
    int closed = 0;
    f.close_file(file, &closed);
    if (status == 0) status = closed;
    if (status != 0) return library_failure(f, status);
    if (extent.length > memory_size || extent.data_start >= extent.length ||
        !fill_checksums(f, {static_cast<std::uint8_t*>(memory), extent.length},
                        extent.data_start)) {
        return {conversion_failure::picture_library, "FITS file cut short", 0};
    }
    const auto* start = static_cast<const std::uint8_t*>(memory);
    bytes.insert(bytes.end(), start, start + extent.length);
    return {};
}

}  // namespace

png_result write_rgb_fits(std::vector<std::uint8_t>& bytes, const row_supplier& row,
                          sample_depth depth, const picture_notes& notes) {
    const loaded_library<fits_functions>& loaded = fits_library();
    if (loaded.functions == nullptr)
        return {conversion_failure::picture_library, loaded.problem, 0};
    const fits_functions& f = *loaded.functions;
    try {
        if (f.is_reentrant() != 0) return write_fits_locked(f, bytes, row, depth, notes);
        const std::lock_guard<std::mutex> turn(unguarded_library());
        return write_fits_locked(f, bytes, row, depth, notes);
    } catch (const std::bad_alloc&) {
        return {conversion_failure::out_of_memory, {}, 0};
    }
}

}  // namespace zel
