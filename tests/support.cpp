/*
 * Holds the test helpers whose code is the same on every platform: whole-file reading and writing,
 * directory listings, reproducible random frames, and the decoding of PNGs for comparison. What
 * differs by system, such as remove_tree, the UTF-8 conversions and run_binary, is only called
 * from here. A test typically runs a built program through one of the two wrappers, reads the file
 * it wrote with read_file and hands the bytes to decode_png.
 */
#include "support.hpp"

#include <gtest/gtest.h>
#include <png.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <random>
#include <string_view>

#include "core/frame.hpp"

namespace zel::test {

bool under_ci() {
    // Null when the variable is unset, and a string_view must not be built from null. Only the
    // exact text "true" counts: CI=1 is no CI run here.
    const char* ci = std::getenv("CI");
    return ci != nullptr && std::string_view(ci) == "true";
}

fs::path join(const fs::path& dir, const std::string& name) {
    return dir / utf8_path(name);
}

fs::path temp_dir::operator/(const std::string& name) const {
    return join(path_, name);
}

temp_dir::~temp_dir() {
    remove_tree(path_);
}

std::vector<std::uint8_t> read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_file(const fs::path& path, const std::vector<std::uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    // A failed open leaves the stream failed too, so this one check covers both opening and
    // writing.
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

std::vector<std::string> list_dir(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir))
        names.push_back(utf8_of(entry.path().filename()));
    // A directory_iterator gives entries in no particular order; sorting lets tests compare
    // against a fixed list.
    std::sort(names.begin(), names.end());
    return names;
}

run_result run_converter_binary(const std::vector<std::string>& args, const run_options& options) {
    return run_binary(ZEL2RGB_BINARY, args, options);
}

run_result run_zelflat_binary(const std::vector<std::string>& args, const run_options& options) {
    return run_binary(ZELFLAT_BINARY, args, options);
}

decoded_png decode_png(const std::vector<std::uint8_t>& bytes) {
    decoded_png png;
    // Walk the chunk list by hand: libpng's reader would hide which chunks were there.
    for (std::size_t at = 8; at + 8 <= bytes.size();) {
        // A chunk is a big-endian length, a type, the data and a CRC, 4 + 4 + length + 4 bytes. An
        // IHDR at 8 with length 13 puts the next chunk at 8 + 12 + 13 = 33.
        const std::size_t length = (std::size_t{bytes[at]} << 24U) | (bytes[at + 1] << 16U) |
                                   (bytes[at + 2] << 8U) | bytes[at + 3];
        png.chunk_types.emplace_back(reinterpret_cast<const char*>(&bytes[at + 4]), 4);
        at += 12 + length;
    }

    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (png_image_begin_read_from_memory(&image, bytes.data(), bytes.size()) == 0) {
        ADD_FAILURE() << "libpng refused the file: " << image.message;
        return png;
    }
    png.width = image.width;
    png.height = image.height;
    png.colour_type = (image.format & PNG_FORMAT_FLAG_COLOR) != 0 ? 2 : 0;
    image.format = PNG_FORMAT_RGB;
    png.rgb.resize(PNG_IMAGE_SIZE(image));
    if (png_image_finish_read(&image, nullptr, png.rgb.data(), 0, nullptr) == 0) {
        ADD_FAILURE() << "libpng could not decode: " << image.message;
    }
    // The header's own fields, straight from IHDR.
    png.bit_depth = bytes.size() > 24 ? bytes[24] : 0;
    png.colour_type = bytes.size() > 25 ? bytes[25] : 0;
    png.interlace = bytes.size() > 28 ? bytes[28] : 0;
    return png;
}

std::vector<std::uint8_t> random_frame(std::uint32_t seed) {
    std::mt19937 generator(seed);
    std::vector<std::uint8_t> frame(raw_frame_bytes);
    // One draw for each byte. The standard fixes the sequence of mt19937, so a seed gives the same
    // frame on every platform.
    for (auto& byte : frame) byte = static_cast<std::uint8_t>(generator() & 0xFFU);
    return frame;
}

std::vector<std::uint8_t> png_file_bytes(const std::vector<std::uint8_t>& rest) {
    std::vector<std::uint8_t> bytes = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    bytes.resize(bytes.size() + rest.size());
    std::copy(rest.begin(), rest.end(), bytes.end() - static_cast<std::ptrdiff_t>(rest.size()));
    return bytes;
}

}  // namespace zel::test
