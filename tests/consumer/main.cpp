// consumer FRAME GAINS OUT.png: the frame converted with the gains through the installed library,
// its PNG written to OUT.png; the RGB pixels encoded again must give the same file.
#include <zel2rgb/zel2rgb.hpp>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <vector>

namespace {

std::vector<std::uint8_t> read(const char* path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

int refused(const zel2rgb::failure& what, const char* name) {
    std::fprintf(stderr, "%s\n", zel2rgb::message_of(what, name).c_str());
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) return 2;
    zel2rgb::options options;
    if (const auto failed = zel2rgb::gains::from_file(argv[2], options.flat_field)) {
        return refused(failed, argv[2]);
    }
    const std::vector<std::uint8_t> frame = read(argv[1]);
    std::vector<std::uint8_t> png;
    if (const auto failed = zel2rgb::convert_to_png(frame, png, options))
        return refused(failed, argv[1]);
    std::vector<std::uint8_t> rgb(zel2rgb::rgb_samples);
    std::vector<std::uint8_t> again;
    if (zel2rgb::convert(frame, rgb, options) || zel2rgb::encode_png(rgb, again) || again != png) {
        std::fprintf(stderr, "the RGB pixels do not encode to the same PNG\n");
        return 1;
    }
    std::ofstream(argv[3], std::ios::binary)
        .write(reinterpret_cast<const char*>(png.data()), static_cast<std::streamsize>(png.size()));
    return 0;
}
