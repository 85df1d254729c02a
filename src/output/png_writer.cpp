#include "output/png_writer.hpp"

#include <png.h>

#include <cerrno>
#include <cstdlib>
#include <new>
#include <vector>

#include "core/error_text.hpp"
#include "core/fault.hpp"
#include "output/png_deflated.hpp"
#include "output/png_filter.hpp"

namespace zel {

namespace {

struct png_error_state {
    char message[256];
    int saved_errno;
    bool allocation_failed;  // libpng reports that as one of many texts; this tells it apart
};

// libpng's own handler aborts when no recovery point is set and must never return; this one
// records why and jumps back to the recovery point in encode_rows.
[[noreturn]] void on_png_error(png_structp png, png_const_charp message) {
    auto* state = static_cast<png_error_state*>(png_get_error_ptr(png));
    state->saved_errno = errno;
    std::snprintf(state->message, sizeof state->message, "%s", message);
    png_longjmp(png, 1);
}

// Warnings do not change the file; the stages stay silent.
void on_png_warning(png_structp, png_const_charp) {}

// All of libpng's and zlib's memory comes through here, so that running out of it is known as
// such whichever message libpng chooses.
png_voidp allocate_for_png(png_structp png, png_alloc_size_t size) {
    auto* state = static_cast<png_error_state*>(png_get_mem_ptr(png));
    void* block = fault_at(fault_point::png_memory) ? nullptr : std::malloc(size);
    if (block == nullptr) state->allocation_failed = true;
    return block;
}

void free_for_png(png_structp, png_voidp block) {
    std::free(block);
}

// No exception may cross libpng's C frames: a failed growth becomes libpng's own error, once the
// handler is left.
void append_bytes(png_structp png, png_bytep data, png_size_t length) {
    auto* bytes = static_cast<std::vector<std::uint8_t>*>(png_get_io_ptr(png));
    bool grown = true;
    try {
        bytes->insert(bytes->end(), data, data + length);
    } catch (const std::bad_alloc&) {
        grown = false;
    }
    if (!grown) {
        static_cast<png_error_state*>(png_get_error_ptr(png))->allocation_failed = true;
        png_error(png, "out of memory");
    }
}

void no_flush(png_structp) {}

constexpr int filter_flags[png_filter_count] = {PNG_FILTER_NONE, PNG_FILTER_SUB, PNG_FILTER_UP,
                                                PNG_FILTER_AVG, PNG_FILTER_PAETH};

// The first row goes with all filters, as libpng's default has it: that is what makes libpng
// keep the previous row, which a filter named later could not start from. From the second row
// on each row's filter is chosen here, as libpng would choose it, and libpng applies that one
// alone. Row by row is what png_write_image does too, so the file is the same.
void write_rows(png_structp png, const row_supplier& row, sample_depth depth) {
    const std::size_t bytes = row_bytes_of(depth);
    const std::size_t pixel_bytes = bytes / frame_width;
    const std::uint8_t* above = nullptr;
    for (std::uint32_t r = 0; r < frame_height; ++r) {
        const std::uint8_t* pixels = row(r);
        if (above != nullptr) {
            const auto filter = choose_png_filter(
                png_filter_costs_of({pixels, bytes}, {above, bytes}, pixel_bytes));
            png_set_filter(png, PNG_FILTER_TYPE_BASE, filter_flags[static_cast<int>(filter)]);
        }
        png_write_row(png, pixels);
        above = pixels;
    }
}

// Holds the recovery point. Nothing in this frame has a destructor, so the jump skips nothing.
bool encode_rows(png_structp png, png_infop info, png_sink target, const row_supplier& row,
                 sample_depth depth) {
    if (setjmp(png_jmpbuf(png))) return false;
    if (target.stream != nullptr) {
        png_init_io(png, target.stream);
    } else {
        png_set_write_fn(png, target.bytes, append_bytes, no_flush);
    }
    png_set_IHDR(png, info, frame_width, frame_height, static_cast<int>(depth), PNG_COLOR_TYPE_RGB,
                 PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    write_rows(png, row, depth);
    png_write_end(png, info);
    return true;
}

png_result write_png(png_sink target, const row_supplier& row, sample_depth depth) {
    png_error_state state{};
    png_structp png =
        fault_at(fault_point::png_write_struct)
            ? nullptr
            : png_create_write_struct_2(PNG_LIBPNG_VER_STRING, &state, on_png_error, on_png_warning,
                                        &state, allocate_for_png, free_for_png);
    if (png == nullptr) return {failure::png_write_struct, {}};
    png_infop info = fault_at(fault_point::png_info_struct) ? nullptr : png_create_info_struct(png);
    if (info == nullptr) {
        png_destroy_write_struct(&png, nullptr);
        return {failure::png_info_struct, {}};
    }

    errno = 0;
    const bool written = encode_rows(png, info, target, row, depth);
    png_destroy_write_struct(&png, &info);
    if (written) return {};
    if (state.allocation_failed) return {failure::out_of_memory, {}};
    if (state.saved_errno != 0) return {failure::output_unwritable, {}, state.saved_errno};
    return {failure::output_unwritable, state.message};
}

}  // namespace

png_result write_rgb_png(std::FILE* stream, std::span<const std::uint8_t, rgb_rows_bytes> rows) {
    return write_rgb_png(stream,
                         [rows](std::uint32_t r) { return rows.data() + r * rgb_row_bytes; });
}

png_result write_rgb_png(std::FILE* stream, const row_supplier& row, sample_depth depth,
                         png_compression compression) {
    if (compression != png_compression::standard) {
        return write_deflated_png({stream, nullptr}, row, depth, compression);
    }
    return write_png({stream, nullptr}, row, depth);
}

png_result write_rgb_png(std::vector<std::uint8_t>& bytes, const row_supplier& row,
                         sample_depth depth, png_compression compression) {
    if (compression != png_compression::standard) {
        return write_deflated_png({nullptr, &bytes}, row, depth, compression);
    }
    return write_png({nullptr, &bytes}, row, depth);
}

}  // namespace zel
