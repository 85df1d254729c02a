// What the converter's and the calibration tool's command lines do alike.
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

// As the only argument, -h or --help prints `usage` and --version nothing more (the banner is
// out already); both end the run with status 0. nullopt for anything else.
std::optional<int> help_or_version(int argc, char** argv, const char* usage);

}  // namespace zel
