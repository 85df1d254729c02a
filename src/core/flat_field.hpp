// The gain file's format: per-pixel, per-channel flat-field gains, 16-bit little-endian. The
// converter reads it, zelflat writes it, the tools and tests make it; all of them through here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/frame.hpp"

namespace zel {

// A gain g scales a channel by 32768 / g: UNITY_GAIN leaves it as it is.
inline constexpr std::uint16_t UNITY_GAIN = 0x8000;

inline constexpr std::size_t flat_field_gains = frame_pixels * colour_count;
// Per pixel red, green, blue as 16-bit little-endian, row 0 first, no header.
inline constexpr std::size_t flat_field_bytes = flat_field_gains * 2;

// Gain of channel k at (row, col) has index (row * frame_width + col) * colour_count + k.
using flat_field = std::vector<std::uint16_t>;

flat_field unity_flat_field();
flat_field decode_flat_field(std::span<const std::uint8_t, flat_field_bytes> bytes);

// The gain file's bytes: 16-bit little-endian, in the order of the gains.
std::vector<std::uint8_t> encode_flat_field(const flat_field& gains);

// Whether a gain file's bytes hold a flat field (a longer file counts by its first bytes).
constexpr bool holds_flat_field(std::size_t bytes) {
    return bytes >= flat_field_bytes;
}

// A view of the gains wherever they are held: a flat_field, or a gain file's bytes where the
// host's byte order is the file's.
using gain_span = std::span<const std::uint16_t, flat_field_gains>;
inline gain_span gains_of(const flat_field& gains) {
    return gain_span{gains.data(), flat_field_gains};
}

// The gains of a run: the file's bytes read in place where the host's byte order and their
// alignment allow it, decoded otherwise, unity when there is no gain file. The bytes must hold a
// flat field and outlive the result.
class run_gains {
  public:
    explicit run_gains(std::optional<std::span<const std::uint8_t>> file_bytes);
    gain_span view() const { return view_; }

  private:
    flat_field decoded_;
    gain_span view_;
};

}  // namespace zel
