/*
 * Looks at names through stat(), so each answer holds only for the moment of the call, and a
 * failed look comes back as an empty or false result, not an exception. Links are followed except
 * by regular_file_start, which uses lstat(), and in the last part of a name given to place_key_of,
 * which asks identity_of about the directory alone.
 */
#include "io/file_identity.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace zel {

std::optional<file_identity> identity_of(const std::string& path) {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) return std::nullopt;
    return file_identity{static_cast<std::uint64_t>(status.st_dev),
                         static_cast<std::uint64_t>(status.st_ino)};
}

std::optional<file_version> version_of(const std::string& path) {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) return std::nullopt;
    return file_version{
        static_cast<std::uint64_t>(status.st_dev), static_cast<std::uint64_t>(status.st_ino),
        static_cast<std::uint64_t>(status.st_size),
        std::int64_t{status.st_mtim.tv_sec} * 1'000'000'000 + status.st_mtim.tv_nsec};
}

time_at_name modified_time_of(const std::string& path) {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) {
        // ENOTDIR means that a part before the last is no directory, so nothing can be at the
        // name; after another error, such as EACCES, something may still be there.
        return {std::nullopt, errno == ENOENT || errno == ENOTDIR};
    }
    return {file_time{status.st_mtim.tv_sec} * 1'000'000'000 + status.st_mtim.tv_nsec, false,
            S_ISREG(status.st_mode)};
}

bool is_directory(const std::string& path) {
    struct stat status {};
    return ::stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

std::string place_key_of(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    // The slash stays with the directory, so that "/a" gives "/" and not an empty path.
    const std::string directory = slash == std::string::npos ? "." : path.substr(0, slash + 1);
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    const std::optional<file_identity> in = identity_of(directory);
    // Other keys start with a digit, so '?' keeps this one apart from them.
    if (!in) return "?" + path;
    return std::to_string(in->device) + ":" + std::to_string(in->file) + "/" + name;
}

name_start regular_file_start(const std::string& path, std::span<std::uint8_t> buffer) {
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) return {};
    name_start start{true};
    // Not following a link that took the name meanwhile, nor waiting on a FIFO that did.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return start;
    start.read = true;
    // One read() may give less than was asked for, so it repeats until the buffer is full or the
    // file ends; after an error `bytes` keeps its count but `read` turns false.
    while (start.bytes < buffer.size()) {
        const ssize_t n = ::read(fd, buffer.data() + start.bytes, buffer.size() - start.bytes);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) start.read = false;
        if (n <= 0) break;
        start.bytes += static_cast<std::size_t>(n);
    }
    ::close(fd);
    return start;
}

}  // namespace zel
