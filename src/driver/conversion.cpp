#include "driver/conversion.hpp"

#include <cstdio>
#include <cstdlib>
#include <new>

#include "demosaic/demosaic.hpp"

namespace zel {

std::vector<std::uint8_t> render_rgb_rows(raw_frame frame, const flat_field& gains) {
    image_plane plane;
    place_mosaic(frame, plane);
    demosaic_ahd(plane);
    std::vector<std::uint8_t> rows(rgb_rows_bytes);
    build_output_rows(plane, gains, std::span<std::uint8_t, rgb_rows_bytes>{rows});
    return rows;
}

png_bytes encode_png_in_memory(std::span<const std::uint8_t, rgb_rows_bytes> rows) {
    char* buffer = nullptr;
    std::size_t size = 0;
    std::FILE* stream = open_memstream(&buffer, &size);
    if (stream == nullptr) throw std::bad_alloc();
    png_bytes png;
    png.result = write_rgb_png(stream, rows);
    const bool closed = std::fclose(stream) == 0;
    if (png.result.failure == png_failure::none && !closed) throw std::bad_alloc();
    if (png.result.failure == png_failure::none) png.bytes.assign(buffer, buffer + size);
    std::free(buffer);
    return png;
}

}  // namespace zel
