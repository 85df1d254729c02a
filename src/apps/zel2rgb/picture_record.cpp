#include "apps/zel2rgb/picture_record.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "core/frame.hpp"
#include "io/file_identity.hpp"
#include "io/read_file.hpp"

namespace zel {

namespace {

// The signature and the IHDR chunk, which a PNG must begin with.
constexpr std::size_t head_bytes = 8 + 4 + 4 + 13 + 4;
// An empty IEND chunk: length, type and its CRC.
constexpr std::array<std::uint8_t, 12> iend_chunk = {0,   0,   0,    0,    'I',  'E',
                                                     'N', 'D', 0xAE, 0x42, 0x60, 0x82};

std::uint32_t big_endian_at(std::span<const std::uint8_t> bytes, std::size_t at) {
    return (std::uint32_t{bytes[at]} << 24U) | (std::uint32_t{bytes[at + 1]} << 16U) |
           (std::uint32_t{bytes[at + 2]} << 8U) | bytes[at + 3];
}

// What the converter writes: 640 x 480, RGB, the depth asked, not interlaced.
bool is_own_head(std::span<const std::uint8_t> head, sample_depth depth) {
    constexpr std::array<std::uint8_t, 16> start = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n',
                                                    0,    0,   0,   13,  'I',  'H',  'D',  'R'};
    constexpr std::uint8_t rgb = 2;
    return std::equal(start.begin(), start.end(), head.begin()) &&
           big_endian_at(head, 16) == frame_width && big_endian_at(head, 20) == frame_height &&
           head[24] == static_cast<std::uint8_t>(depth) && head[25] == rgb && head[28] == 0;
}

// The picture's modification time, where it is a complete PNG of the converter's at `depth`.
std::optional<file_time> complete_png_time(const std::string& picture, sample_depth depth) {
    std::array<std::uint8_t, head_bytes> head{};
    // A link at the name was not written by the converter, which replaces one as a name.
    const prefix_read first = read_prefix(picture, head, false);
    if (first.open_error != 0 || first.read_error != 0 || !first.regular || !first.modified ||
        first.bytes != head.size() || first.size < head.size() + iend_chunk.size() ||
        !is_own_head(head, depth)) {
        return std::nullopt;
    }
    std::array<std::uint8_t, iend_chunk.size()> tail{};
    const prefix_read last = read_range(picture, first.size - tail.size(), tail, false);
    // The same file throughout: one rewritten between the reads proves nothing.
    if (last.open_error != 0 || last.read_error != 0 || last.bytes != tail.size() ||
        last.size != first.size || last.modified != first.modified || tail != iend_chunk) {
        return std::nullopt;
    }
    return first.modified;
}

std::uint32_t little_endian_at(std::span<const std::uint8_t> bytes, std::size_t at,
                               std::size_t size) {
    std::uint32_t value = 0;
    for (std::size_t i = size; i-- > 0;) value = (value << 8U) | bytes[at + i];
    return value;
}

// What the converter's TIFF directory holds; libtiff writes it, with the values that do not fit
// in its entries, after the strips at the end of the file.
constexpr std::size_t most_directory_bytes = 64 * 1024;

bool is_own_tiff_directory(std::span<const std::uint8_t> directory, std::uint64_t at,
                           std::uint64_t size, sample_depth depth) {
    if (directory.size() < 2) return false;
    const std::uint32_t count = little_endian_at(directory, 0, 2);
    if (2 + std::size_t{count} * 12 + 4 > directory.size()) return false;
    const auto value_of = [&](std::uint16_t tag, std::uint32_t& value) {
        for (std::uint32_t e = 0; e < count; ++e) {
            const std::size_t entry = 2 + std::size_t{e} * 12;
            if (little_endian_at(directory, entry, 2) != tag) continue;
            const std::uint32_t type = little_endian_at(directory, entry + 2, 2);
            const std::uint32_t values = little_endian_at(directory, entry + 4, 4);
            const std::size_t width = type == 3 ? 2 : 4;  // SHORT or LONG
            // Three shorts do not fit the entry: they are at the offset it holds, in the tail.
            value = little_endian_at(directory, entry + 8, values * width > 4 ? 4 : width);
            if (values * width > 4) {
                if (value < at || value - at + values * width > directory.size()) return false;
                for (std::uint32_t v = 1; v < values; ++v) {
                    if (little_endian_at(directory, value - at + v * width, width) !=
                        little_endian_at(directory, value - at, width))
                        return false;
                }
                value = little_endian_at(directory, value - at, width);
            }
            return true;
        }
        return false;
    };
    // Every entry's values, where they do not fit in it, within the file: one cut short is not.
    for (std::uint32_t e = 0; e < count; ++e) {
        const std::size_t entry = 2 + std::size_t{e} * 12;
        const std::uint32_t type = little_endian_at(directory, entry + 2, 2);
        constexpr std::uint8_t type_bytes[] = {0, 1, 1, 2, 4, 8};
        const std::uint64_t bytes =
            std::uint64_t{type < std::size(type_bytes) ? type_bytes[type] : 8U} *
            little_endian_at(directory, entry + 4, 4);
        const std::uint64_t offset = little_endian_at(directory, entry + 8, 4);
        if (bytes > 4 && (offset < at || offset - at + bytes > directory.size())) return false;
    }
    std::uint32_t width = 0, height = 0, bits = 0, samples = 0, photometric = 0;
    return value_of(256, width) && width == frame_width && value_of(257, height) &&
           height == frame_height && value_of(258, bits) &&
           bits == static_cast<std::uint32_t>(depth) && value_of(277, samples) && samples == 3 &&
           value_of(262, photometric) && photometric == 2 && at >= rows_bytes_of(depth) &&
           at < size;
}

// The picture's modification time, where it is a complete TIFF of the converter's at `depth`.
std::optional<file_time> complete_tiff_time(const std::string& picture, sample_depth depth) {
    std::array<std::uint8_t, 8> head{};
    const prefix_read first = read_prefix(picture, head, false);
    if (first.open_error != 0 || first.read_error != 0 || !first.regular || !first.modified ||
        first.bytes != head.size() || head[0] != 'I' || head[1] != 'I' ||
        little_endian_at(head, 2, 2) != 42) {
        return std::nullopt;
    }
    const std::uint64_t at = little_endian_at(head, 4, 4);
    if (at >= first.size || first.size - at > most_directory_bytes) return std::nullopt;
    std::vector<std::uint8_t> directory(first.size - at);
    const prefix_read last = read_range(picture, at, directory, false);
    if (last.open_error != 0 || last.read_error != 0 || last.bytes != directory.size() ||
        last.size != first.size || last.modified != first.modified ||
        !is_own_tiff_directory(directory, at, first.size, depth)) {
        return std::nullopt;
    }
    return first.modified;
}

// A FITS card's value where its keyword is `key`: the text between "= " and any comment.
std::optional<std::string_view> card_value(std::string_view card, std::string_view key) {
    if (card.substr(0, 8).find_last_not_of(' ') + 1 != key.size() || !card.starts_with(key) ||
        card.substr(8, 2) != "= ") {
        return std::nullopt;
    }
    std::string_view value = card.substr(10);
    value = value.substr(0, value.find('/'));
    const std::size_t first = value.find_first_not_of(' ');
    if (first == std::string_view::npos) return std::string_view{};
    return value.substr(first, value.find_last_not_of(' ') - first + 1);
}

constexpr std::size_t fits_block = 2880;
constexpr std::size_t fits_card = 80;
// A long gain file's name continues over further cards: a header of a few blocks at most.
constexpr std::size_t most_fits_header_blocks = 4;

// The picture's modification time, where it is a complete FITS of the converter's at `depth`.
std::optional<file_time> complete_fits_time(const std::string& picture, sample_depth depth) {
    std::vector<std::uint8_t> head(most_fits_header_blocks * fits_block);
    const prefix_read first = read_prefix(picture, head, false);
    if (first.open_error != 0 || first.read_error != 0 || !first.regular || !first.modified ||
        first.bytes < fits_block) {
        return std::nullopt;
    }
    const std::string_view text(reinterpret_cast<const char*>(head.data()), first.bytes);
    const bool sixteen = depth == sample_depth::sixteen;
    const std::pair<std::string_view, std::string_view> wanted[] = {
        {"SIMPLE", "T"},   {"BITPIX", sixteen ? "16" : "8"},
        {"NAXIS", "3"},    {"NAXIS1", "640"},
        {"NAXIS2", "480"}, {"NAXIS3", "3"}};
    std::size_t found = 0;
    bool offset_right = !sixteen;
    for (std::size_t at = 0; at + fits_card <= text.size(); at += fits_card) {
        const std::string_view card = text.substr(at, fits_card);
        if (card.starts_with("END ")) {
            const std::size_t header = (at + fits_card + fits_block - 1) / fits_block * fits_block;
            const std::size_t data =
                (rows_bytes_of(depth) + fits_block - 1) / fits_block * fits_block;
            if (found != std::size(wanted) || !offset_right || first.size != header + data) {
                return std::nullopt;
            }
            return first.modified;
        }
        if (found < std::size(wanted)) {
            // The mandatory cards, in their order.
            const std::optional<std::string_view> value = card_value(card, wanted[found].first);
            if (!value || *value != wanted[found].second) return std::nullopt;
            ++found;
        } else if (const std::optional<std::string_view> zero = card_value(card, "BZERO")) {
            offset_right = sixteen && (*zero == "32768" || *zero == "32768.0");
        }
    }
    return std::nullopt;
}

std::optional<file_time> complete_picture_time(const std::string& picture, sample_depth depth,
                                               picture_format format) {
    switch (format) {
        case picture_format::tiff:
            return complete_tiff_time(picture, depth);
        case picture_format::fits:
            return complete_fits_time(picture, depth);
        case picture_format::png:
            break;
    }
    return complete_png_time(picture, depth);
}

}  // namespace

bool is_record_of(file_time picture, file_time newest) {
    if (picture == newest) return true;
    constexpr file_time ticks[] = {100, 1'000, 1'000'000, 10'000'000, 1'000'000'000, 2'000'000'000};
    return std::ranges::any_of(ticks, [&](file_time tick) {
        const file_time cut = newest / tick * tick - (newest % tick < 0 ? tick : 0);
        return picture % tick == 0 && picture == cut;
    });
}

bool picture_is_current(const std::string& picture, const picture_sources& sources) {
    // The system would take a NUL for the end of a name: the names cut there are other files.
    for (const std::string* name : {&picture, &sources.frame, &sources.gains}) {
        if (name->find('\0') != std::string::npos) return false;
    }
    if (sources.dark && sources.dark->find('\0') != std::string::npos) return false;
    const std::optional<file_time> made =
        complete_picture_time(picture, sources.depth, sources.format);
    if (!made) return false;
    const time_at_name frame = modified_time_of(sources.frame);
    if (!frame.modified || !frame.regular) return false;
    file_time newest = *frame.modified;
    const time_at_name gains = modified_time_of(sources.gains);
    if (!gains.missing) {
        if (!gains.modified) return false;
        newest = std::max(newest, *gains.modified);
    }
    if (sources.dark) {
        const time_at_name dark = modified_time_of(*sources.dark);
        if (!dark.modified) return false;
        newest = std::max(newest, *dark.modified);
    }
    return is_record_of(*made, newest);
}

}  // namespace zel
