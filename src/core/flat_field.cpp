#include "core/flat_field.hpp"

#include <bit>

#include "core/fault.hpp"

namespace zel {

flat_field unity_flat_field() {
    return flat_field(flat_field_gains, UNITY_GAIN);
}

flat_field decode_flat_field(std::span<const std::uint8_t, flat_field_bytes> bytes) {
    flat_field gains(flat_field_gains);
    for (std::size_t i = 0; i < flat_field_gains; ++i) {
        gains[i] = static_cast<std::uint16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8U));
    }
    return gains;
}

std::vector<std::uint8_t> encode_flat_field(const flat_field& gains) {
    std::vector<std::uint8_t> bytes(gains.size() * 2);
    for (std::size_t i = 0; i < gains.size(); ++i) {
        bytes[2 * i] = static_cast<std::uint8_t>(gains[i] & 0xFFU);
        bytes[2 * i + 1] = static_cast<std::uint8_t>(gains[i] >> 8U);
    }
    return bytes;
}

namespace {

bool readable_in_place(std::span<const std::uint8_t> bytes) {
    return std::endian::native == std::endian::little &&
           reinterpret_cast<std::uintptr_t>(bytes.data()) % alignof(std::uint16_t) == 0;
}

// Empty where the file's bytes serve as they are. Every path takes the same allocation point,
// so that a run fails at the same step on every host and whether or not there is a gain file.
flat_field decoded_gains(std::optional<std::span<const std::uint8_t>> file_bytes) {
    allocation_point(fault_point::gains);
    if (!file_bytes) return unity_flat_field();
    if (readable_in_place(*file_bytes)) return {};
    return decode_flat_field(file_bytes->first<flat_field_bytes>());
}

}  // namespace

run_gains::run_gains(std::optional<std::span<const std::uint8_t>> file_bytes)
    : decoded_(decoded_gains(file_bytes)),
      view_(decoded_.empty() ? gain_span{reinterpret_cast<const std::uint16_t*>(file_bytes->data()),
                                         flat_field_gains}
                             : gains_of(decoded_)) {}

}  // namespace zel
