// Writes the companding table as C++ source, once per build: every run then starts with the
// table in the program image instead of 65,536 calls of pow. Hexadecimal literals carry each
// float exactly.
#include <cstdio>

#include "demosaic/cube_root_entry.hpp"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: cube_root_table_gen OUT.inc\n");
        return 2;
    }
    std::FILE* out = std::fopen(argv[1], "w");
    if (out == nullptr) return 1;
    for (std::uint32_t i = 0; i < 65536; ++i) {
        std::fprintf(out, "%aF,\n", static_cast<double>(zel::cube_root_entry(i)));
    }
    return std::fclose(out) == 0 ? 0 : 1;
}
