#include "io/platform.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

namespace zel {

path_status status_of(const std::string& path) {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) return {};
    return {true, S_ISREG(status.st_mode), static_cast<std::uint64_t>(status.st_size)};
}

std::optional<std::string> running_program_directory() {
    std::string path(PATH_MAX, '\0');
    const ssize_t length = ::readlink("/proc/self/exe", path.data(), path.size());
    if (length <= 0 || std::size_t(length) >= path.size()) return std::nullopt;
    path.resize(std::size_t(length));
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return std::nullopt;
    path.resize(slash + 1);
    return path;
}

bool names_nothing(const std::string& path) {
    struct stat status {};
    return ::stat(path.c_str(), &status) != 0 && (errno == ENOENT || errno == ENOTDIR);
}

std::size_t longest_path_bytes() {
    return PATH_MAX - 1;  // PATH_MAX counts the terminator
}

}  // namespace zel
