#include "driver/conversion.hpp"

#include <cstdio>
#include <cstdlib>
#include <new>

#include "demosaic/demosaic.hpp"
#include "driver/fault.hpp"

namespace zel {

std::optional<raw_frame> frame_of(std::span<const std::uint8_t> bytes) {
    if (bytes.size() < raw_frame_bytes) return std::nullopt;
    return bytes.first<raw_frame_bytes>();
}

std::optional<flat_field> flat_field_of(std::optional<std::span<const std::uint8_t>> bytes) {
    if (bytes && bytes->size() < flat_field_bytes) return std::nullopt;
    allocation_point(fault_point::gains);
    if (!bytes) return unity_flat_field();
    return decode_flat_field(bytes->first<flat_field_bytes>());
}

std::vector<std::uint8_t> render_rgb_rows(raw_frame frame, const flat_field& gains) {
    allocation_point(fault_point::plane);
    image_plane plane;
    place_mosaic(frame, plane);
    demosaic_ahd(plane);
    allocation_point(fault_point::rows);
    std::vector<std::uint8_t> rows(rgb_rows_bytes);
    build_output_rows(plane, gains, std::span<std::uint8_t, rgb_rows_bytes>{rows});
    return rows;
}

namespace {

// Closed and freed on every way out, a bad_alloc from the encoder included.
struct memory_stream {
    char* buffer = nullptr;
    std::size_t size = 0;
    std::FILE* stream = open_memstream(&buffer, &size);

    memory_stream() = default;
    memory_stream(const memory_stream&) = delete;
    memory_stream& operator=(const memory_stream&) = delete;
    ~memory_stream() {
        if (stream != nullptr) std::fclose(stream);
        std::free(buffer);
    }
    // Buffer and size are valid only once the stream is closed.
    bool close() {
        const bool closed = std::fclose(stream) == 0;
        stream = nullptr;
        return closed;
    }
};

}  // namespace

png_bytes encode_png_in_memory(std::span<const std::uint8_t, rgb_rows_bytes> rows) {
    memory_stream memory;
    if (memory.stream == nullptr) throw std::bad_alloc();
    png_bytes png;
    png.result = write_rgb_png(memory.stream, rows);
    const bool closed = memory.close();
    if (png.result.failure != png_failure::none) return png;
    if (!closed) throw std::bad_alloc();
    png.bytes.assign(memory.buffer, memory.buffer + memory.size);
    return png;
}

conversion_result convert_in_memory(std::span<const std::uint8_t> raw,
                                    std::optional<std::span<const std::uint8_t>> gains) {
    try {
        const std::optional<raw_frame> frame = frame_of(raw);
        if (!frame) return {conversion_failure::short_frame, {}, {}};
        const std::optional<flat_field> field = flat_field_of(gains);
        if (!field) return {conversion_failure::short_flat_field, {}, {}};
        const std::vector<std::uint8_t> rows = render_rgb_rows(*frame, *field);
        png_bytes png = encode_png_in_memory(std::span<const std::uint8_t, rgb_rows_bytes>{rows});
        switch (png.result.failure) {
            case png_failure::none:
                return {conversion_failure::none, {}, std::move(png.bytes)};
            case png_failure::out_of_memory:
                return {conversion_failure::out_of_memory, std::move(png.result), {}};
            default:
                return {conversion_failure::png, std::move(png.result), {}};
        }
    } catch (const std::bad_alloc&) {
        return {conversion_failure::out_of_memory, {}, {}};
    }
}

}  // namespace zel
