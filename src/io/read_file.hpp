// Reading the first bytes of a file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace zel {

// Reads at most buffer.size() bytes of the file; nullopt when it cannot be opened. A directory
// opens but reads 0 bytes.
std::optional<std::size_t> read_prefix(const std::string& path, std::span<std::uint8_t> buffer);

}  // namespace zel
