// Each picture format's cost a frame against PNG's: the encoding alone from rows in hand and the
// whole in-memory conversion, best of many runs after a warm-up, with the file's size; and the
// TIFF compressions the writer chose between. Natural frames from python3-skimage's photographs.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "chart.hpp"
#include "convert/conversion.hpp"
#include "core/flat_field.hpp"
#include "output/tiff_writer.hpp"
#include "photo_frames.hpp"

namespace {

using namespace zel;

constexpr int warm_up = 3;
// Every figure costs 28 calls: 3 untimed ones and then these 25.
constexpr int runs = 25;

// Best milliseconds of `runs` calls after the warm-up.
double best_ms(const std::function<void()>& call) {
    for (int i = 0; i < warm_up; ++i) call();
    // Starts above any real duration, so the first timed run always replaces it.
    double best = 1e30;
    for (int i = 0; i < runs; ++i) {
        const auto start = std::chrono::steady_clock::now();
        call();
        const std::chrono::duration<double, std::milli> took =
            std::chrono::steady_clock::now() - start;
        // The minimum is kept rather than a mean because other load on the machine can only
        // lengthen a run: runs of 5.1, 4.8 and 9.0 ms give 4.8.
        best = std::min(best, took.count());
    }
    return best;
}

// Fields not named here keep the defaults of conversion_options, so variants differ only in depth,
// format and compression.
conversion_options options_of(sample_depth depth, picture_format format,
                              png_compression compression = png_compression::standard) {
    conversion_options options;
    options.depth = depth;
    options.format = format;
    options.compression = compression;
    return options;
}

struct variant {
    // Not owned: it must point at storage that outlives the variant, as the string literals in
    // main do.
    const char* name;
    conversion_options options;
};

}  // namespace

int main() {
    const std::vector<std::uint8_t> gain_bytes = chart::flat_field_for();
    std::vector<variant> variants;
    // Two depths with four entries each give eight variants, the 8-bit ones first; the table
    // prints them in this order for each photograph.
    for (const sample_depth depth : {sample_depth::eight, sample_depth::sixteen}) {
        const bool sixteen = depth == sample_depth::sixteen;
        variants.push_back({sixteen ? "png 16" : "png 8", options_of(depth, picture_format::png)});
        variants.push_back({sixteen ? "png fastest 16" : "png fastest 8",
                            options_of(depth, picture_format::png, png_compression::fastest)});
        variants.push_back(
            {sixteen ? "tiff 16" : "tiff 8", options_of(depth, picture_format::tiff)});
        variants.push_back(
            {sixteen ? "fits 16" : "fits 8", options_of(depth, picture_format::fits)});
    }
    std::printf("%-10s %-16s %12s %14s %12s\n", "frame", "format depth", "encode ms",
                "conversion ms", "bytes");
    for (const std::string& name : {std::string("astronaut"), std::string("coffee")}) {
        const std::optional<std::vector<std::uint8_t>> raw = bench::photo_frame(name);
        if (!raw) {
            std::fprintf(stderr, "no photograph %s: install python3-skimage\n", name.c_str());
            return 1;
        }
        for (const variant& v : variants) {
            const sample_depth depth = v.options.depth;
            std::vector<std::uint8_t> rows(rows_bytes_of(depth));
            // Run once, untimed, to fill rows with the finished pixels; the picture it returns is
            // dropped. The encode timing below then starts from these rows and includes no
            // demosaic.
            convert_frame({*raw, gain_bytes, 0, v.options, rows}, nullptr);
            std::size_t size = 0;
            // Each run overwrites size through the reference capture, so after best_ms it holds
            // the length of the last encoding, which the check and the printed line below use.
            const double encode = best_ms(
                [&] { size = encode_picture_in_memory(rows, depth, v.options).bytes.size(); });
            // The two timings are comparable only if both paths make the same file, so a
            // difference in length ends the program with 1 before the whole conversion is timed.
            if (convert_in_memory(*raw, gain_bytes, 0, v.options).bytes.size() != size) {
                std::fprintf(stderr, "the conversion of %s to %s differs from its rows' encoding\n",
                             name.c_str(), v.name);
                return 1;
            }
            const double whole =
                best_ms([&] { convert_in_memory(*raw, gain_bytes, 0, v.options); });
            std::printf("%-10s %-16s %12.3f %14.3f %12zu\n", name.c_str(), v.name, encode, whole,
                        size);
        }
        // What the strips' compression would buy: none is what the program writes.
        for (const sample_depth depth : {sample_depth::eight, sample_depth::sixteen}) {
            std::vector<std::uint8_t> rows(rows_bytes_of(depth));
            // The PNG options matter only for the call itself: its picture is dropped, and both
            // TIFF compressions are timed on the same rows.
            convert_frame({*raw, gain_bytes, 0, options_of(depth, picture_format::png), rows},
                          nullptr);
            // Hands out pointers into rows without copying, so rows must stay alive and unresized
            // while the writer runs. With 1920 bytes a row at 8 bits, row 2 starts at byte 3840.
            const row_supplier row = [&](std::uint32_t r) {
                return rows.data() + r * row_bytes_of(depth);
            };
            for (const tiff_compression compression :
                 {tiff_compression::none, tiff_compression::deflate}) {
                std::size_t size = 0;
                const double encode = best_ms([&] {
                    // A fresh vector for each run keeps its growth inside the timing and makes
                    // size the length of one file.
                    std::vector<std::uint8_t> bytes;
                    write_rgb_tiff(bytes, row, depth, {}, compression);
                    size = bytes.size();
                });
                // Only the encoding is timed here, so the conversion column gets a dash. The
                // label's temporary string lives until printf returns, which keeps its c_str()
                // valid.
                std::printf("%-10s %-16s %12.3f %14s %12zu\n", name.c_str(),
                            (std::string(compression == tiff_compression::none ? "tiff none "
                                                                               : "tiff deflate ") +
                             (depth == sample_depth::sixteen ? "16" : "8"))
                                .c_str(),
                            encode, "-", size);
            }
        }
    }
    return 0;
}
