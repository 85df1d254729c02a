// The floor every conversion is measured against: libpng at its default settings encoding rows
// that are already finished, and nothing else.
#pragma once

#include <png.h>

#include <cstdint>
#include <cstdio>
#include <vector>

namespace zel::bench {

inline constexpr std::uint32_t floor_width = 640;
inline constexpr std::uint32_t floor_height = 480;
inline constexpr std::size_t floor_row_bytes = std::size_t{floor_width} * 3;
inline constexpr std::size_t floor_rows_bytes = floor_row_bytes * floor_height;

// Encodes RGB rows (floor_rows_bytes, twice that at 16 bits a channel, big-endian) through
// `setup`, which points libpng at its output. Returns false when libpng gives up.
template <typename Setup>
bool encode_with_libpng_defaults(const std::uint8_t* rows, Setup setup, int bit_depth = 8) {
    const std::size_t row_bytes = floor_row_bytes * static_cast<std::size_t>(bit_depth / 8);
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    if (png == nullptr) return false;
    png_infop info = png_create_info_struct(png);
    std::vector<png_bytep> row_pointers(floor_height);
    for (std::uint32_t r = 0; r < floor_height; ++r) {
        row_pointers[r] = const_cast<png_bytep>(rows + r * row_bytes);
    }
    if (info == nullptr || setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return false;
    }
    setup(png);
    png_set_IHDR(png, info, floor_width, floor_height, bit_depth, PNG_COLOR_TYPE_RGB,
                 PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    png_write_image(png, row_pointers.data());
    png_write_end(png, info);
    png_destroy_write_struct(&png, &info);
    return true;
}

// Appends what libpng writes to a byte vector: the cheapest sink there is.
inline void append_to_vector(png_structp png, png_bytep data, png_size_t length) {
    auto* out = static_cast<std::vector<std::uint8_t>*>(png_get_io_ptr(png));
    out->insert(out->end(), data, data + length);
}

inline bool encode_to_memory(const std::uint8_t* rows, std::vector<std::uint8_t>& out,
                             int bit_depth = 8) {
    return encode_with_libpng_defaults(
        rows, [&out](png_structp png) { png_set_write_fn(png, &out, append_to_vector, nullptr); },
        bit_depth);
}

inline bool encode_to_stream(const std::uint8_t* rows, std::FILE* stream, int bit_depth = 8) {
    return encode_with_libpng_defaults(
        rows, [stream](png_structp png) { png_init_io(png, stream); }, bit_depth);
}

}  // namespace zel::bench
