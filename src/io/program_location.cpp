/*
 * Finds the program's directory from the /proc/self/exe link, and tells a missing path from an
 * unreadable one by stat's errno.
 */
#include "io/program_location.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

namespace zel {

std::string executable_directory() {
    std::string path(PATH_MAX, '\0');
    const ssize_t length = ::readlink("/proc/self/exe", path.data(), path.size());
    // A full buffer may hold a cut path, since readlink reports no truncation.
    if (length <= 0 || std::size_t(length) >= path.size()) return "";
    path.resize(std::size_t(length));
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return "";
    path.resize(slash + 1);
    return path;
}

bool names_nothing(const std::string& path) {
    struct stat status {};
    return ::stat(path.c_str(), &status) != 0 && (errno == ENOENT || errno == ENOTDIR);
}

}  // namespace zel
