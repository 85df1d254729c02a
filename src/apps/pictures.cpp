/*
 * Recognises picture files by their first bytes and decides from them whether an existing file may
 * be replaced by a new picture.
 */
#include "apps/pictures.hpp"

#include <algorithm>
#include <array>
#include <string_view>

#include "io/file_identity.hpp"

namespace zel {

namespace {

constexpr std::array<std::uint8_t, 8> png_signature = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
// Every FITS file's first card: SIMPLE, its value indicator, and T right-justified in column 30.
constexpr std::string_view fits_start = "SIMPLE  =                    T";
// The FITS start, at 30 bytes, is the longest signature, so one read of this size serves all three
// formats.
constexpr std::size_t longest_signature = fits_start.size();

bool begins_with(std::span<const std::uint8_t> bytes, std::string_view start) {
    return bytes.size() >= start.size() &&
           std::equal(start.begin(), start.end(), bytes.begin(),
                      [](char a, std::uint8_t b) { return static_cast<std::uint8_t>(a) == b; });
}

}  // namespace

bool begins_as_png(std::span<const std::uint8_t> bytes) {
    return bytes.size() >= png_signature.size() &&
           std::equal(png_signature.begin(), png_signature.end(), bytes.begin());
}

std::optional<picture_format> picture_format_of_bytes(std::span<const std::uint8_t> bytes) {
    using namespace std::string_view_literals;
    if (begins_as_png(bytes)) return picture_format::png;
    // The sv suffix keeps the embedded NUL; a plain literal would end there and "MM" alone would
    // pass for a TIFF.
    if (begins_with(bytes, "II*\0"sv) || begins_with(bytes, "MM\0*"sv)) return picture_format::tiff;
    if (begins_with(bytes, fits_start)) return picture_format::fits;
    return std::nullopt;
}

bool may_hold_picture(const std::string& path, picture_format format) {
    std::array<std::uint8_t, longest_signature> start{};
    const name_start found = regular_file_start(path, start);
    if (!found.regular) return true;
    // Only the bytes read are compared, so a short file is not matched against the buffer's zero
    // padding.
    return found.read &&
           (found.bytes == 0 || picture_format_of_bytes({start.data(), found.bytes}) == format);
}

}  // namespace zel
