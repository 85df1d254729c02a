/*
 * Gives a view of a file's leading bytes, backed by a private mapping or by a vector filled with
 * read(). open() picks the backing and points bytes_ at it. A non-null mapping_ marks the mapped
 * case, which the move constructor and destructor go by.
 */
#include "io/mapped_file.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <utility>

namespace zel {

namespace {

// read() until `size` bytes, the end of the file or an error.
std::size_t read_up_to(int fd, std::uint8_t* out, std::size_t size) {
    std::size_t total = 0;
    while (total < size) {
        const ssize_t n = ::read(fd, out + total, size - total);
        if (n <= 0) break;
        total += static_cast<std::size_t>(n);
    }
    return total;
}

}  // namespace

std::optional<mapped_file> mapped_file::open(const std::string& path, std::size_t size) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    mapped_file file;
    struct stat status {};
    if (::fstat(fd, &status) == 0 && S_ISREG(status.st_mode) && status.st_size > 0) {
        // Pages wholly past the file's end would raise SIGBUS when touched.
        const std::size_t length = std::min(size, static_cast<std::size_t>(status.st_size));
        void* mapping = ::mmap(nullptr, length, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0);
        if (mapping != MAP_FAILED) {
            file.mapping_ = mapping;
            file.mapped_size_ = length;
            file.bytes_ = {static_cast<const std::uint8_t*>(mapping), length};
        }
    }
    // An empty file comes here too, as mmap refuses length 0; a directory's read() fails, leaving
    // no bytes.
    if (file.mapping_ == nullptr) {
        file.copy_.resize(size);
        file.copy_.resize(read_up_to(fd, file.copy_.data(), size));
        file.bytes_ = file.copy_;
    }
    ::close(fd);
    return file;
}

// mapping_ is declared first, so bytes_ can test it; nulling the source's leaves one owner to
// unmap.
mapped_file::mapped_file(mapped_file&& other) noexcept
    : mapping_(std::exchange(other.mapping_, nullptr)),
      mapped_size_(other.mapped_size_),
      copy_(std::move(other.copy_)),
      bytes_(mapping_ != nullptr ? other.bytes_ : std::span<const std::uint8_t>{copy_}) {}

mapped_file::~mapped_file() {
    if (mapping_ != nullptr) ::munmap(mapping_, mapped_size_);
}

}  // namespace zel
