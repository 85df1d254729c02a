// The whole-process floor: reads finished 8-bit RGB rows from a file and encodes them with libpng's
// defaults, the least any converter writing that PNG has to do.
#include <cstdio>
#include <vector>

#include "png_floor.hpp"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: png_floor ROWS.rgb OUT.png\n");
        return 2;
    }
    std::vector<std::uint8_t> rows(zel::bench::floor_rows_bytes);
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
    const bool encoded = zel::bench::encode_to_stream(rows.data(), out);
    return std::fclose(out) == 0 && encoded ? 0 : 1;
}
