/*
 * Takes a file's status from the descriptor it has opened, then fills the caller's buffer with
 * positioned reads until it is full, the file ends or a read fails. Failures come back as errno
 * values in the result: open_error when nothing was opened, read_error when fstat or a read failed
 * later. The comparison of two names opens neither file and goes by their status alone.
 */
#include "io/read_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/fault.hpp"

namespace zel {

prefix_read read_range(const std::string& path, std::uint64_t offset,
                       std::span<std::uint8_t> buffer, bool follow_links) {
    prefix_read result;
    const int fd =
        ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | (follow_links ? 0 : O_NOFOLLOW));
    if (fd < 0) {
        result.open_error = errno;
        return result;
    }
    struct stat status {};
    if (::fstat(fd, &status) != 0) {
        result.read_error = errno;
    } else {
        result.regular = S_ISREG(status.st_mode);
        result.directory = S_ISDIR(status.st_mode);
        result.modified = file_time{status.st_mtim.tv_sec} * 1'000'000'000 + status.st_mtim.tv_nsec;
        result.size = static_cast<std::uint64_t>(status.st_size);
    }
    // One pread may return less than asked: for a 100-byte buffer, 60 bytes leave 40 for the next
    // turn, read from offset + 60. After a failed fstat, regular is still false and nothing is
    // read.
    while (result.regular && result.bytes < buffer.size()) {
        if (fault_at(fault_point::read_frame)) {
            result.read_error = EIO;
            break;
        }
        const ssize_t n = ::pread(fd, buffer.data() + result.bytes, buffer.size() - result.bytes,
                                  static_cast<off_t>(offset + result.bytes));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) result.read_error = errno;
        if (n <= 0) break;
        result.bytes += static_cast<std::size_t>(n);
    }
    ::close(fd);
    return result;
}

prefix_read read_prefix(const std::string& path, std::span<std::uint8_t> buffer,
                        bool follow_links) {
    return read_range(path, 0, buffer, follow_links);
}

bool same_file(const std::string& a, const std::string& b) {
    struct stat first {
    }, second{};
    return ::stat(a.c_str(), &first) == 0 && ::stat(b.c_str(), &second) == 0 &&
           first.st_dev == second.st_dev && first.st_ino == second.st_ino;
}

}  // namespace zel
