// The whole-process floor: reads finished RGB rows from a file (8 bits a channel, or 16 with a
// third argument of 16, big-endian) and encodes them with libpng's defaults, the least any
// converter writing that PNG has to do.
#include <cstdio>
#include <string_view>
#include <vector>

#include "png_floor.hpp"

int main(int argc, char** argv) {
    const int bit_depth = argc == 4 && std::string_view(argv[3]) == "16" ? 16 : 8;
    if (argc != 3 && !(argc == 4 && bit_depth == 16)) {
        std::fprintf(stderr, "usage: png_floor ROWS.rgb OUT.png [16]\n");
        return 2;
    }
    std::vector<std::uint8_t> rows(zel::bench::floor_rows_bytes * (bit_depth / 8));
    std::FILE* in = std::fopen(argv[1], "rb");
    if (in == nullptr || std::fread(rows.data(), 1, rows.size(), in) != rows.size()) {
        std::fprintf(stderr, "png_floor: cannot read %zu bytes from %s\n", rows.size(), argv[1]);
        return 1;
    }
    std::fclose(in);
    std::FILE* out = std::fopen(argv[2], "wb");
    if (out == nullptr) {
        std::fprintf(stderr, "png_floor: cannot create %s\n", argv[2]);
        return 1;
    }
    const bool encoded = zel::bench::encode_to_stream(rows.data(), out, bit_depth);
    return std::fclose(out) == 0 && encoded ? 0 : 1;
}
