// libFuzzer target for the in-memory conversion: any raw bytes and any gain bytes must be
// refused for the reason the converter gives, or become a 640 x 480 RGB picture. Inputs that
// begin with "@cgroup" or "@batch" and a NUL go to the environment's parsers instead
// (environment_input.cpp).
//
// Input layout, read from the end so that mutations of the body keep their meaning:
//   body | flags | raw length (3 bytes LE) | gain length (3 bytes LE) | split
// The body is cut at body.size() * split / 256 into a raw part and a gain part. With flag bit 0
// there is a gain file; with bit 1 each part is repeated up to its length (a small input can then
// reach a full frame), otherwise each part is taken as it is. An input shorter than the trailer
// is a raw file alone.
#include <png.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <span>
#include <vector>

#include "convert/conversion.hpp"
#include "environment_input.hpp"
#include "fuzz_input.hpp"

namespace {

constexpr std::size_t trailer_bytes = 8;
// Lengths reach a little past the sizes the conversion checks for.
constexpr std::size_t raw_limit = zel::raw_frame_bytes + 64;
constexpr std::size_t gain_limit = zel::flat_field_bytes + 64;

struct fuzz_case {
    std::vector<std::uint8_t> raw;
    std::optional<std::vector<std::uint8_t>> gains;
};

std::size_t read_length(const std::uint8_t* bytes) {
    return std::size_t{bytes[0]} | (std::size_t{bytes[1]} << 8U) | (std::size_t{bytes[2]} << 16U);
}

std::vector<std::uint8_t> repeated(std::span<const std::uint8_t> seed, std::size_t length) {
    std::vector<std::uint8_t> bytes(length);
    if (seed.empty()) return bytes;
    for (std::size_t i = 0; i < length; ++i) bytes[i] = seed[i % seed.size()];
    return bytes;
}

fuzz_case split_input(std::span<const std::uint8_t> input) {
    if (input.size() < trailer_bytes) return {{input.begin(), input.end()}, std::nullopt};
    const std::uint8_t* trailer = input.data() + input.size() - trailer_bytes;
    const std::span<const std::uint8_t> body = input.first(input.size() - trailer_bytes);
    const std::size_t cut = body.size() * trailer[7] / 256;
    const std::span<const std::uint8_t> raw_part = body.first(cut);
    const std::span<const std::uint8_t> gain_part = body.subspan(cut);
    const bool has_gains = (trailer[0] & 1U) != 0;
    const bool repeat = (trailer[0] & 2U) != 0;

    fuzz_case c;
    if (repeat) {
        c.raw = repeated(raw_part, std::min(read_length(trailer + 1), raw_limit));
        if (has_gains)
            c.gains = repeated(gain_part, std::min(read_length(trailer + 4), gain_limit));
    } else {
        c.raw.assign(raw_part.begin(), raw_part.end());
        if (has_gains) c.gains.emplace(gain_part.begin(), gain_part.end());
    }
    return c;
}

// libFuzzer reports an abort as a crash together with the input that caused it.
void require(bool condition) {
    if (!condition) std::abort();
}

void check_picture(const std::vector<std::uint8_t>& png_file, const fuzz_case& c) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    require(png_image_begin_read_from_memory(&image, png_file.data(), png_file.size()) != 0);
    require(image.width == zel::frame_width && image.height == zel::frame_height);
    require(image.format == PNG_FORMAT_RGB);
    std::vector<std::uint8_t> rgb(PNG_IMAGE_SIZE(image));
    require(png_image_finish_read(&image, nullptr, rgb.data(), 0, nullptr) != 0);
    require(rgb.size() == zel::rgb_rows_bytes);
    if (!c.gains) return;
    // A zero gain blanks its channel: this ties every output byte to its own gain.
    for (std::size_t i = 0; i < zel::flat_field_gains; ++i) {
        if ((*c.gains)[2 * i] == 0 && (*c.gains)[2 * i + 1] == 0) require(rgb[i] == 0);
    }
}

// The converter's own conversion call, into memory.
zel::conversion_result converted(const fuzz_case& c) {
    std::optional<std::span<const std::uint8_t>> gains;
    if (c.gains) gains = std::span<const std::uint8_t>{*c.gains};
    return zel::convert_frame({c.raw, gains}, nullptr);
}

}  // namespace

zel::conversion_result convert_fuzz_input(std::span<const std::uint8_t> input) {
    return converted(split_input(input));
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (fuzz_environment_input({data, size})) return 0;
    const fuzz_case c = split_input({data, size});
    const zel::conversion_result result = converted(c);

    if (c.raw.size() < zel::raw_frame_bytes) {
        require(result.failure == zel::conversion_failure::frame_short);
    } else if (c.gains && c.gains->size() < zel::flat_field_bytes) {
        require(result.failure == zel::conversion_failure::gains_short);
    } else {
        require(result.failure == zel::conversion_failure::none);
        check_picture(result.bytes, c);
    }
    return 0;
}
