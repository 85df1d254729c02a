/*
 * Compares leading bytes with the PNG signature, for bytes already in memory or for the start of a
 * file on disk.
 */
#include "frame/pictures.hpp"

#include <algorithm>
#include <array>

#include "io/file_identity.hpp"

namespace zel {

namespace {

constexpr std::array<std::uint8_t, 8> png_signature = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};

}  // namespace

bool begins_as_png(std::span<const std::uint8_t> bytes) {
    return bytes.size() >= png_signature.size() &&
           std::equal(png_signature.begin(), png_signature.end(), bytes.begin());
}

bool may_hold_picture(const std::string& path) {
    std::array<std::uint8_t, png_signature.size()> start{};
    const name_start found = regular_file_start(path, start);
    if (!found.regular) return true;
    // A file of 1 to 7 bytes is neither empty nor long enough for the signature, so it gives
    // false.
    return found.read && (found.bytes == 0 || begins_as_png({start.data(), found.bytes}));
}

}  // namespace zel
