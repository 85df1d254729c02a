#include "output/png_deflated.hpp"

#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <new>
#include <span>

#include "core/fault.hpp"
#include "core/frame.hpp"
#include "output/png_filter.hpp"

namespace zel {

namespace {

constexpr std::array<std::uint8_t, 8> png_signature = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
// What a deflate stream is cut into, IDAT by IDAT; a reader takes any size.
constexpr std::size_t idat_bytes = std::size_t{1} << 18;
// The row above the first one, as the filters see it.
constexpr std::array<std::uint8_t, rows_bytes_of(sample_depth::sixteen) / frame_height> zero_row{};

void put_big_endian(std::uint8_t* at, std::uint32_t value) {
    at[0] = static_cast<std::uint8_t>(value >> 24U);
    at[1] = static_cast<std::uint8_t>(value >> 16U);
    at[2] = static_cast<std::uint8_t>(value >> 8U);
    at[3] = static_cast<std::uint8_t>(value);
}

// The file's bytes on their way out. A failed write is kept with its errno, and what follows it
// is dropped; a vector that cannot grow throws std::bad_alloc.
class chunk_writer {
  public:
    explicit chunk_writer(png_sink sink) : sink_(sink) {}

    void put(const std::uint8_t* data, std::size_t size) {
        if (failed_ || size == 0) return;
        if (sink_.bytes != nullptr) {
            sink_.bytes->insert(sink_.bytes->end(), data, data + size);
            return;
        }
        errno = 0;
        if (std::fwrite(data, 1, size, sink_.stream) != size) {
            failed_ = true;
            error_ = errno;
        }
    }

    void chunk(const char* type, const std::uint8_t* data, std::size_t size) {
        std::array<std::uint8_t, 8> head{};
        put_big_endian(head.data(), static_cast<std::uint32_t>(size));
        for (std::size_t k = 0; k < 4; ++k) head[4 + k] = static_cast<std::uint8_t>(type[k]);
        std::uint32_t crc = libdeflate_crc32(0, head.data() + 4, 4);
        // Given no bytes, libdeflate_crc32 answers 0 as zlib's crc32 does, not the CRC so far.
        if (size != 0) crc = libdeflate_crc32(crc, data, size);
        std::array<std::uint8_t, 4> tail{};
        put_big_endian(tail.data(), crc);
        put(head.data(), head.size());
        put(data, size);
        put(tail.data(), tail.size());
    }

    // The deflate stream as IDAT chunks.
    void image_data(const std::uint8_t* data, std::size_t size) {
        for (std::size_t at = 0; at < size; at += idat_bytes) {
            chunk("IDAT", data + at, std::min(idat_bytes, size - at));
        }
    }

    png_result result() const {
        if (!failed_) return {};
        if (error_ != 0) return {failure::output_unwritable, {}, error_};
        return {failure::output_unwritable, "Write Error"};
    }

  private:
    png_sink sink_;
    bool failed_ = false;
    int error_ = 0;
};

void write_head(chunk_writer& out, sample_depth depth) {
    out.put(png_signature.data(), png_signature.size());
    std::array<std::uint8_t, 13> header{};
    put_big_endian(header.data(), frame_width);
    put_big_endian(header.data() + 4, frame_height);
    header[8] = static_cast<std::uint8_t>(depth);
    header[9] = 2;  // RGB; compression, filter method and interlace stay 0
    out.chunk("IHDR", header.data(), header.size());
}

// Each row as the default writer has libpng write it: its filter type byte, then its bytes under
// the filter libpng's default picks. `line` holds 1 + the row's bytes.
void filter_row(const std::uint8_t* pixels, const std::uint8_t* above, std::size_t bytes,
                std::size_t pixel_bytes, std::uint8_t* line) {
    const std::span<const std::uint8_t> row{pixels, bytes}, upper{above, bytes};
    const png_row_filter filter = choose_png_filter(png_filter_costs_of(row, upper, pixel_bytes));
    line[0] = static_cast<std::uint8_t>(filter);
    apply_png_filter(filter, row, upper, pixel_bytes, line + 1);
}

voidpf allocate_for_zlib(voidpf, uInt items, uInt size) {
    return fault_at(fault_point::png_memory) ? nullptr : std::calloc(items, size);
}

void free_for_zlib(voidpf, voidpf block) {
    std::free(block);
}

struct zlib_stream {
    z_stream z{};
    bool open = false;
    ~zlib_stream() {
        if (open) deflateEnd(&z);
    }
};

// zlib's run-length strategy, which looks for matches only one pixel byte back and so spends
// nothing on the search, fed row by row while later tiles still run. Level and window as
// libpng's.
png_result write_run_length(chunk_writer& out, const row_supplier& row, sample_depth depth) {
    zlib_stream stream;
    stream.z.zalloc = allocate_for_zlib;
    stream.z.zfree = free_for_zlib;
    if (deflateInit2(&stream.z, 6, Z_DEFLATED, 15, 8, Z_RLE) != Z_OK) {
        return {failure::out_of_memory, {}};
    }
    stream.open = true;
    const std::size_t bytes = row_bytes_of(depth);
    const std::size_t pixel_bytes = bytes / frame_width;
    std::vector<std::uint8_t> line(1 + bytes);
    std::vector<std::uint8_t> deflated(idat_bytes);
    const auto drain = [&](int flush) {
        int status = Z_OK;
        do {
            stream.z.next_out = deflated.data();
            stream.z.avail_out = static_cast<uInt>(deflated.size());
            status = deflate(&stream.z, flush);
            out.image_data(deflated.data(), deflated.size() - stream.z.avail_out);
        } while (stream.z.avail_out == 0 || (flush == Z_FINISH && status != Z_STREAM_END));
    };
    const std::uint8_t* above = zero_row.data();
    for (std::uint32_t r = 0; r < frame_height; ++r) {
        const std::uint8_t* pixels = row(r);
        filter_row(pixels, above, bytes, pixel_bytes, line.data());
        stream.z.next_in = line.data();
        stream.z.avail_in = static_cast<uInt>(line.size());
        drain(Z_NO_FLUSH);
        above = pixels;
    }
    drain(Z_FINISH);
    return {};
}

struct compressor_deleter {
    void operator()(libdeflate_compressor* compressor) const {
        libdeflate_free_compressor(compressor);
    }
};

// libdeflate, which takes a whole buffer: the rows are filtered as they come and deflated once
// the last is in.
png_result write_whole(chunk_writer& out, const row_supplier& row, sample_depth depth, int level) {
    const std::unique_ptr<libdeflate_compressor, compressor_deleter> compressor(
        fault_at(fault_point::png_memory) ? nullptr : libdeflate_alloc_compressor(level));
    if (compressor == nullptr) return {failure::out_of_memory, {}};
    const std::size_t bytes = row_bytes_of(depth);
    const std::size_t pixel_bytes = bytes / frame_width;
    const std::size_t line_bytes = 1 + bytes;
    const std::size_t image_bytes = line_bytes * frame_height;
    const auto filtered = std::make_unique_for_overwrite<std::uint8_t[]>(image_bytes);
    const std::uint8_t* above = zero_row.data();
    for (std::uint32_t r = 0; r < frame_height; ++r) {
        const std::uint8_t* pixels = row(r);
        filter_row(pixels, above, bytes, pixel_bytes, filtered.get() + r * line_bytes);
        above = pixels;
    }
    const std::size_t bound = libdeflate_zlib_compress_bound(compressor.get(), image_bytes);
    const auto deflated = std::make_unique_for_overwrite<std::uint8_t[]>(bound);
    const std::size_t size = libdeflate_zlib_compress(compressor.get(), filtered.get(), image_bytes,
                                                      deflated.get(), bound);
    // Within the bound it cannot run out of room.
    if (size == 0) return {failure::output_unwritable, "deflate ran out of room"};
    out.image_data(deflated.get(), size);
    return {};
}

}  // namespace

png_result write_deflated_png(png_sink sink, const row_supplier& row, sample_depth depth,
                              png_compression compression) {
    try {
        chunk_writer out(sink);
        write_head(out, depth);
        png_result result;
        if (compression == png_compression::fast) {
            result = write_run_length(out, row, depth);
        } else {
            result = write_whole(out, row, depth, compression == png_compression::small ? 12 : 1);
        }
        if (result.failure != failure::none) return result;
        out.chunk("IEND", nullptr, 0);
        return out.result();
    } catch (const std::bad_alloc&) {
        return {failure::out_of_memory, {}};
    }
}

}  // namespace zel
