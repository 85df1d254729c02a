#include "apps/cli.hpp"

#include <cstdio>
#include <string_view>

#include "core/frame.hpp"
#include "io/read_file.hpp"

namespace zel {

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

std::optional<std::size_t> read_frame_file(const std::string& path, std::span<std::uint8_t> bytes) {
    const std::optional<std::size_t> bytes_read = read_prefix(path, bytes);
    if (!bytes_read) std::printf(message::opening, path.c_str());
    return bytes_read;
}

void print_short_frame(const std::string& path, std::size_t bytes_read) {
    std::printf(message::short_frame, path.c_str(), bytes_read, raw_frame_bytes);
}

}  // namespace zel
