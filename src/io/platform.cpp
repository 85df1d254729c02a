/*
 * Each question is put to the Linux system afresh, with no state kept between calls, so they can
 * come in any order.
 */
#include "io/platform.hpp"

#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

namespace zel {

path_status status_of(const std::string& path) {
    struct stat status {};
    // Any failure, a denied folder included, reads as not existing; names_nothing tells those
    // apart by errno.
    if (::stat(path.c_str(), &status) != 0) return {};
    return {true, S_ISREG(status.st_mode), static_cast<std::uint64_t>(status.st_size)};
}

std::optional<std::string> running_program_directory() {
    std::string path(PATH_MAX, '\0');
    const ssize_t length = ::readlink("/proc/self/exe", path.data(), path.size());
    // readlink cuts a long target silently, so a full buffer counts as unknown.
    if (length <= 0 || std::size_t(length) >= path.size()) return std::nullopt;
    path.resize(std::size_t(length));
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return std::nullopt;
    // Keeps the slash: "/usr/bin/x" gives "/usr/bin/".
    path.resize(slash + 1);
    return path;
}

bool installs_data_under_prefix() {
    return true;
}

bool names_nothing(const std::string& path) {
    struct stat status {};
    return ::stat(path.c_str(), &status) != 0 && (errno == ENOENT || errno == ENOTDIR);
}

std::size_t longest_path_bytes() {
    return PATH_MAX - 1;  // PATH_MAX counts the terminator
}

std::uint32_t affinity_cpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    // Fails too where the kernel's mask is larger than the fixed cpu_set_t.
    if (sched_getaffinity(0, sizeof set, &set) != 0) return 0;
    const int count = CPU_COUNT(&set);
    return count > 0 ? static_cast<std::uint32_t>(count) : 0;
}

long read_some(int fd, char* out, std::size_t size) {
    // An interrupted read also returns -1, with errno EINTR; nothing retries here.
    return ::read(fd, out, size);
}

}  // namespace zel
