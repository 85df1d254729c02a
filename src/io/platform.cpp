#include "io/platform.hpp"

#include <sys/stat.h>

namespace zel {

path_status status_of(const std::string& path) {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) return {};
    return {true, S_ISREG(status.st_mode), static_cast<std::uint64_t>(status.st_size)};
}

// A program found through PATH gets its gain file from the current directory, as always.
std::optional<std::string> running_program_directory() {
    return std::nullopt;
}

}  // namespace zel
