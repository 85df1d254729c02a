#include "frame/picture_record.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <span>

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

// The picture's modification time, where it is a complete picture of the converter's at `depth`.
std::optional<file_time> complete_picture_time(const std::string& picture, sample_depth depth) {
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
    const std::optional<file_time> made = complete_picture_time(picture, sources.depth);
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
