#include "io/read_file.hpp"

#include <cstdio>

namespace zel {

std::optional<std::size_t> read_prefix(const std::string& path, std::span<std::uint8_t> buffer) {
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) return std::nullopt;
    const std::size_t bytes_read = std::fread(buffer.data(), 1, buffer.size(), file);
    std::fclose(file);
    return bytes_read;
}

}  // namespace zel
