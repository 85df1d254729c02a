/*
 * Checks PNG row filtering, and the files written with it, against separate references.
 * Deterministic chart rows and noise go through the vector routines and their plain counterparts,
 * and whole charts go through the writer at both depths. Finished files are taken apart again,
 * chunk by chunk, to recover the compressed stream or the filtered rows. The default level must
 * match a libpng encoding byte for byte, and its inflated rows then serve as the reference for the
 * other levels.
 */
#include <gtest/gtest.h>
#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "../bench/png_floor.hpp"
#include "output/png_filter.hpp"
#include "output/png_writer.hpp"

namespace zel {
namespace {

// Seeded bytes, the same on every platform.
struct byte_source {
    std::uint32_t state;
    std::uint8_t next() {
        // Unsigned arithmetic wraps modulo 2^32 by definition. The byte comes from the top of the
        // state because the low bits of such a generator repeat quickly: with an odd factor and an
        // odd increment the lowest bit just alternates.
        state = state * 1664525u + 1013904223u;
        return static_cast<std::uint8_t>(state >> 24);
    }
};

// Bands of rows that each make another of the five filters libpng's choice: small signed values
// (none), ramps (sub), a row repeated (up), each byte the mean of its left and upper neighbours
// (average), a sum of a column and a row profile with steps (Paeth); then noise and flat rows,
// where filters tie.
std::vector<std::uint8_t> filter_chart(std::size_t row_bytes, std::size_t pixel_bytes) {
    std::vector<std::uint8_t> rows(row_bytes * frame_height);
    byte_source random{12345};
    const auto at = [&](std::size_t r, std::size_t i) -> std::uint8_t& {
        return rows[r * row_bytes + i];
    };
    std::vector<std::uint8_t> column(row_bytes), line(frame_height);
    for (auto& v : column) v = random.next();
    for (auto& v : line) v = random.next() & 0x0f;
    // Rows must be filled from top to bottom and bytes from left to right, because bands 2 and 3
    // read the row above and the pixel to the left.
    for (std::size_t r = 0; r < frame_height; ++r) {
        // Row 299 falls in band 4, row 300 in band 5, and rows from 420 on share the default case.
        // The tests pick rows by number, so another band height would change what they cover.
        const std::size_t band = r / 60;
        for (std::size_t i = 0; i < row_bytes; ++i) {
            std::uint8_t& v = at(r, i);
            switch (band) {
                case 0:
                    // The range 236 to 276 wraps at 256, giving 236 to 255 and 0 to 20, which as
                    // signed bytes is -20 to 20.
                    v = static_cast<std::uint8_t>(random.next() % 41 + 236);
                    break;
                case 1:
                    v = static_cast<std::uint8_t>(i * 7 + r * 13);
                    break;
                case 2:
                    v = r % 60 == 0 ? random.next() : at(r - 1, i);
                    break;
                case 3:
                    // The band's first row and the first pixel of a row are noise; without the
                    // second condition i - pixel_bytes would wrap below zero. The sum is formed in
                    // int, so 255 + 255 does not overflow, and halving rounds down as PNG's
                    // average filter does, leaving zeros once filtered.
                    v = r % 60 == 0 || i < pixel_bytes
                            ? random.next()
                            : static_cast<std::uint8_t>((at(r, i - pixel_bytes) + at(r - 1, i)) /
                                                        2);
                    break;
                case 4:
                    v = static_cast<std::uint8_t>(column[i] / 4 * 4 + line[r] * 9);
                    // The row and column parts simply add, so left plus above minus upper left
                    // gives the byte back modulo 256. Dividing and multiplying by 4 clears the two
                    // low bits, leaving steps of 4 between columns.
                    break;
                case 5:
                    v = random.next();
                    break;
                case 6:
                    v = 0x80;
                    break;
                default:
                    v = static_cast<std::uint8_t>(r);
                    break;
            }
        }
    }
    return rows;
}

// The file's image data inflated: each row's filter type byte and its filtered bytes.
std::vector<std::uint8_t> image_data_of(const std::vector<std::uint8_t>& png,
                                        std::size_t row_bytes) {
    std::vector<std::uint8_t> data;
    // Starts behind the 8-byte signature and steps from chunk to chunk. A chunk has 4 bytes of
    // length, 4 of type, the data and 4 of CRC, hence the 12: a length of 13 moves from 8 to 33.
    // The condition keeps the reads of length and type inside the file.
    for (std::size_t at = 8; at + 12 <= png.size();) {
        const std::size_t length = std::size_t{png[at]} << 24 | std::size_t{png[at + 1]} << 16 |
                                   std::size_t{png[at + 2]} << 8 | png[at + 3];
        if (std::string(png.begin() + at + 4, png.begin() + at + 8) == "IDAT") {
            data.insert(data.end(), png.begin() + at + 8, png.begin() + at + 8 + length);
        }
        at += 12 + length;
    }
    std::vector<std::uint8_t> image((row_bytes + 1) * frame_height);
    // On entry size is the room in the buffer, on return the bytes written. A longer image fails
    // with Z_BUF_ERROR and a shorter one is caught by the size check.
    uLongf size = image.size();
    EXPECT_EQ(uncompress(image.data(), &size, data.data(), data.size()), Z_OK);
    EXPECT_EQ(size, image.size());
    return image;
}

// The filter type byte of each row, read back from the file's inflated image data.
std::vector<int> filters_in(const std::vector<std::uint8_t>& png, std::size_t row_bytes) {
    const std::vector<std::uint8_t> image = image_data_of(png, row_bytes);
    std::vector<int> filters;
    for (std::size_t r = 0; r < frame_height; ++r) filters.push_back(image[r * (row_bytes + 1)]);
    return filters;
}

TEST(PngFilter, VectorSumsEqualTheByteByByteOnes) {
    const std::vector<std::uint8_t> chart = filter_chart(rgb_row_bytes, 3);
    byte_source random{7};
    std::vector<std::uint8_t> noise(2 * rgb_row_bytes);
    for (auto& v : noise) v = random.next();
    const std::vector<std::uint8_t> zeros(2 * rgb_row_bytes, 0);
    struct case_ {
        const char* name;
        const std::uint8_t* row;
        const std::uint8_t* above;
        std::size_t bytes, pixel_bytes;
    };
    // The short cases aim at the edges of a 16-byte step: 11 bytes do not fill one, and 37 make
    // two with 5 left over. The last case takes row 400, in the band of 0x80, over zeros: as a
    // signed byte that is -128, whose magnitude does not fit a signed byte.
    const case_ cases[] = {
        {"chart rows", chart.data() + 300 * rgb_row_bytes, chart.data() + 299 * rgb_row_bytes,
         rgb_row_bytes, 3},
        {"below the first row", chart.data(), zeros.data(), rgb_row_bytes, 3},
        {"noise at 16 bits", noise.data(), chart.data() + 200 * rgb_row_bytes, 2 * rgb_row_bytes,
         6},
        {"shorter than a vector", noise.data(), noise.data() + 40, 11, 3},
        {"a vector and a tail", noise.data(), noise.data() + 90, 16 + 16 + 5, 6},
        {"0x80 everywhere", chart.data() + 400 * rgb_row_bytes, zeros.data(), rgb_row_bytes, 3},
    };
    for (const case_& c : cases) {
        const std::span<const std::uint8_t> row(c.row, c.bytes), above(c.above, c.bytes);
        EXPECT_EQ(png_filter_costs_of(row, above, c.pixel_bytes),
                  png_filter_costs_plain(row, above, c.pixel_bytes))
            << c.name;
    }
}

TEST(PngFilter, VectorFilteringEqualsTheByteByByteOne) {
    const std::vector<std::uint8_t> chart = filter_chart(rgb_row_bytes, 3);
    byte_source random{11};
    std::vector<std::uint8_t> noise(4 * rgb_row_bytes);
    for (auto& v : noise) v = random.next();
    struct case_ {
        const char* name;
        const std::uint8_t* row;
        const std::uint8_t* above;
        std::size_t bytes, pixel_bytes;
    };
    const case_ cases[] = {
        {"chart rows", chart.data() + 250 * rgb_row_bytes, chart.data() + 249 * rgb_row_bytes,
         rgb_row_bytes, 3},
        {"noise at 16 bits", noise.data(), noise.data() + 2 * rgb_row_bytes, 2 * rgb_row_bytes, 6},
        {"shorter than a vector", noise.data() + 7, noise.data() + 40, 11, 3},
        {"a vector and a tail", noise.data() + 3, noise.data() + 90, 16 + 16 + 5, 6},
    };
    for (const case_& c : cases) {
        const std::span<const std::uint8_t> row(c.row, c.bytes), above(c.above, c.bytes);
        for (std::uint8_t f = 0; f < png_filter_count; ++f) {
            const auto filter = static_cast<png_row_filter>(f);
            std::vector<std::uint8_t> vector(c.bytes), plain(c.bytes);
            apply_png_filter(filter, row, above, c.pixel_bytes, vector.data());
            apply_png_filter_plain(filter, row, above, c.pixel_bytes, plain.data());
            EXPECT_EQ(vector, plain) << c.name << ", filter " << int{f};
        }
    }
}

TEST(PngFilter, ATieGoesToTheEarlierFilter) {
    // Costs are indexed by filter: none, sub, up, average, Paeth. In {9, 4, 4, 3, 3} the least is
    // 3, first met at index 3, so average wins over Paeth; the tie of the two 4s does not matter.
    EXPECT_EQ(choose_png_filter({5, 5, 5, 5, 5}), png_row_filter::none);
    EXPECT_EQ(choose_png_filter({9, 4, 4, 3, 3}), png_row_filter::average);
    EXPECT_EQ(choose_png_filter({9, 8, 7, 6, 5}), png_row_filter::paeth);
    EXPECT_EQ(choose_png_filter({9, 2, 7, 6, 5}), png_row_filter::sub);
    EXPECT_EQ(choose_png_filter({9, 8, 1, 6, 1}), png_row_filter::up);
}

// The writer chooses the filters itself; the file must be the one libpng writes choosing them.
TEST(PngWriter, WritesTheFileOfLibpngsDefaultsAtBothDepths) {
    for (const sample_depth depth : {sample_depth::eight, sample_depth::sixteen}) {
        const std::size_t row_bytes = row_bytes_of(depth);
        const std::vector<std::uint8_t> rows = filter_chart(row_bytes, row_bytes / frame_width);
        std::vector<std::uint8_t> ours, libpngs;
        const png_result result = write_rgb_png(
            ours, [&](std::uint32_t r) { return rows.data() + r * row_bytes; }, depth);
        ASSERT_EQ(result.failure, conversion_failure::none) << result.reason;
        ASSERT_TRUE(bench::encode_to_memory(rows.data(), libpngs, static_cast<int>(depth)));
        // Equality covers the compressed bytes too, so filter choice, chunk layout and deflate
        // settings must agree, not just the picture.
        EXPECT_EQ(ours, libpngs) << static_cast<int>(depth) << " bits";

        // Every filter and its tie rule ran.
        std::array<int, png_filter_count> used{};
        // The at() call throws on a type byte above 4 instead of writing past the array. A chart
        // changed so that some filter wins no row fails the check below.
        for (const int filter : filters_in(ours, row_bytes)) ++used.at(filter);
        for (std::size_t f = 0; f < png_filter_count; ++f) {
            EXPECT_GT(used[f], 0) << "filter " << f << " at " << static_cast<int>(depth) << " bits";
        }
    }
}

}  // namespace
}  // namespace zel

namespace zel {
namespace {

// The IDAT chunks' bytes, one stream.
std::vector<std::uint8_t> deflate_stream_of(const std::vector<std::uint8_t>& png) {
    std::vector<std::uint8_t> data;
    for (std::size_t at = 8; at + 12 <= png.size();) {
        const std::size_t length = std::size_t{png[at]} << 24 | std::size_t{png[at + 1]} << 16 |
                                   std::size_t{png[at + 2]} << 8 | png[at + 3];
        if (std::string(png.begin() + at + 4, png.begin() + at + 8) == "IDAT")
            data.insert(data.end(), png.begin() + at + 8, png.begin() + at + 8 + length);
        at += 12 + length;
    }
    return data;
}

// The filtered image data deflated in one call by the compressor and settings of `level`.
std::vector<std::uint8_t> documented_deflate(const std::vector<std::uint8_t>& image,
                                             png_compression level) {
    if (level == png_compression::fast) {
        z_stream z{};
        EXPECT_EQ(deflateInit2(&z, 6, Z_DEFLATED, 15, 8, Z_RLE), Z_OK);
        // deflateBound needs the settings made by deflateInit2. With that much room a single call
        // with Z_FINISH can complete the stream, which the check for Z_STREAM_END relies on.
        std::vector<std::uint8_t> out(deflateBound(&z, image.size()));
        z.next_in = const_cast<Bytef*>(image.data());
        z.avail_in = static_cast<uInt>(image.size());
        z.next_out = out.data();
        z.avail_out = static_cast<uInt>(out.size());
        EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
        out.resize(z.total_out);
        deflateEnd(&z);
        return out;
    }
    // Levels other than fast and small end up at 1 here, so this stands for fastest alone and the
    // default level must not be passed in.
    libdeflate_compressor* compressor =
        libdeflate_alloc_compressor(level == png_compression::small ? 12 : 1);
    std::vector<std::uint8_t> out(libdeflate_zlib_compress_bound(compressor, image.size()));
    // The compressor returns the size it produced, and the call finishes before resize shrinks the
    // buffer to it. A return of 0 means the output did not fit, and would leave an empty result.
    out.resize(
        libdeflate_zlib_compress(compressor, image.data(), image.size(), out.data(), out.size()));
    libdeflate_free_compressor(compressor);
    return out;
}

// The other levels keep the header, the filters and the filtered bytes of libpng's defaults and
// deflate them otherwise; to a stream as into memory.
TEST(PngWriter, EveryLevelDeflatesTheDefaultsFilteredRowsAtBothDepths) {
    for (const sample_depth depth : {sample_depth::eight, sample_depth::sixteen}) {
        const std::size_t row_bytes = row_bytes_of(depth);
        const std::vector<std::uint8_t> rows = filter_chart(row_bytes, row_bytes / frame_width);
        const row_supplier row = [&](std::uint32_t r) { return rows.data() + r * row_bytes; };
        std::vector<std::uint8_t> standard;
        ASSERT_EQ(write_rgb_png(standard, row, depth).failure, conversion_failure::none);
        const std::vector<std::uint8_t> standard_data = image_data_of(standard, row_bytes);
        for (const png_compression level :
             {png_compression::fast, png_compression::fastest, png_compression::small}) {
            const std::string name = std::to_string(static_cast<int>(level)) + " at " +
                                     std::to_string(static_cast<int>(depth)) + " bits";
            std::vector<std::uint8_t> ours;
            const png_result result = write_rgb_png(ours, row, depth, level);
            ASSERT_EQ(result.failure, conversion_failure::none) << name << ": " << result.reason;
            // Without this, a level that was ignored would pass the checks on header and rows.
            EXPECT_NE(ours, standard) << name;
            // The signature and IHDR, its CRC included.
            constexpr std::size_t head = 8 + 25;
            // Guards the iterator ranges below: the first 33 bytes are the signature and the 25 of
            // IHDR (13 of data and 12 around it), the last 12 the empty IEND chunk.
            ASSERT_GT(ours.size(), head + 12);
            EXPECT_TRUE(std::equal(ours.begin(), ours.begin() + head, standard.begin())) << name;
            EXPECT_TRUE(std::equal(ours.end() - 12, ours.end(), standard.end() - 12)) << name;
            EXPECT_EQ(image_data_of(ours, row_bytes), standard_data) << name;
            // Deflated as the README says: zlib's run-length strategy at libpng's level and
            // window, or libdeflate at level 1 or 12.
            EXPECT_EQ(deflate_stream_of(ours), documented_deflate(standard_data, level)) << name;

            std::FILE* stream = std::tmpfile();
            ASSERT_NE(stream, nullptr);
            EXPECT_EQ(write_rgb_png(stream, row, depth, level).failure, conversion_failure::none);
            // One byte more than expected, so that a file that is too long shows up as a different
            // size instead of being cut to a match.
            std::vector<std::uint8_t> streamed(ours.size() + 1);
            // A stream open for both needs a repositioning between writing and reading; this one
            // also returns to the start.
            std::rewind(stream);
            streamed.resize(std::fread(streamed.data(), 1, streamed.size(), stream));
            std::fclose(stream);
            EXPECT_EQ(streamed, ours) << name;
        }
    }
}

}  // namespace
}  // namespace zel
