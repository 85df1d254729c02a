/*
 * Helpers that read the start of a file and answer the informational options, using an empty
 * optional for "could not open" or "carry on".
 */
#include "driver/cli_shared.hpp"

#include <cstdio>
#include <string_view>

namespace zel {

std::optional<std::size_t> read_prefix(const std::string& path, std::span<std::uint8_t> buffer) {
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) return std::nullopt;
    // A file shorter than the buffer gives a smaller count, not nullopt.
    const std::size_t bytes_read = std::fread(buffer.data(), 1, buffer.size(), file);
    std::fclose(file);
    return bytes_read;
}

std::optional<int> help_or_version(int argc, char** argv, const char* usage) {
    if (argc != 2) return std::nullopt;
    const std::string_view option = argv[1];
    if (option == "-h" || option == "--help") {
        std::puts(usage);
        return 0;
    }
    if (option == "--version") return 0;
    return std::nullopt;
}

}  // namespace zel
