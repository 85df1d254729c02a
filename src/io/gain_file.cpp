#include "io/gain_file.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <memory>
#include <new>

#include "core/error_text.hpp"
#include "core/fault.hpp"
#include "core/flat_field.hpp"

namespace zel {

namespace {

// Fresh memory for the gains cost 2 ms of a 45 ms run in page faults, one per 4 KiB page; a
// single 2 MiB page, where the system gives one, takes a fraction of that.
constexpr std::size_t huge_page = std::size_t{2} << 20U;
static_assert(flat_field_bytes <= huge_page);

void release_gain_memory(std::uint8_t* memory) {
    ::munmap(memory, huge_page);
}

std::uint8_t* take_gain_memory() {
    void* area =
        ::mmap(nullptr, 2 * huge_page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (area == MAP_FAILED) {
        // No room to align: ordinary pages.
        area =
            ::mmap(nullptr, huge_page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (area == MAP_FAILED) throw std::bad_alloc();
        return static_cast<std::uint8_t*>(area);
    }
    const auto start = reinterpret_cast<std::uintptr_t>(area);
    const std::uintptr_t aligned = (start + huge_page - 1) & ~(huge_page - 1);
    if (aligned > start) ::munmap(area, aligned - start);
    ::munmap(reinterpret_cast<void*>(aligned + huge_page), start + huge_page - aligned);
#if defined(MADV_HUGEPAGE)
    ::madvise(reinterpret_cast<void*>(aligned), huge_page, MADV_HUGEPAGE);
#endif
    return reinterpret_cast<std::uint8_t*>(aligned);
}

// What tells a change: a write moves the size or the times. Since Linux 6.13 ext4, xfs, btrfs
// and tmpfs give a change after an fstat a time of its own, however soon it comes.
bool same_state(const struct stat& a, const struct stat& b) {
    return a.st_size == b.st_size && a.st_mtim.tv_sec == b.st_mtim.tv_sec &&
           a.st_mtim.tv_nsec == b.st_mtim.tv_nsec && a.st_ctim.tv_sec == b.st_ctim.tv_sec &&
           a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

// pread() from the start until `size` bytes or the end; the errno of a failure, or 0.
int read_from_start(int fd, std::uint8_t* out, std::size_t size, std::size_t& total) {
    total = 0;
    while (total < size) {
        const ssize_t n = ::pread(fd, out + total, size - total, static_cast<off_t>(total));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno;
        if (n == 0) break;
        total += static_cast<std::size_t>(n);
    }
    return 0;
}

constexpr int read_attempts = 3;

// Whether the file still holds `bytes` from its start, read again a chunk at a time. A rewrite in
// place that keeps the size can fall within one tick of the file's times, or between two of the
// writer's writes, and the times alone miss it; a second read that finds the same bytes tells
// that the first one did not catch the file half rewritten.
bool still_holds(int fd, const std::uint8_t* bytes, std::size_t size) {
    // From the heap: a thread's stack can be as small as 16 KiB.
    constexpr std::size_t chunk = 64 * 1024;
    const auto buffer = std::make_unique_for_overwrite<std::uint8_t[]>(chunk);
    std::uint8_t* const again = buffer.get();
    for (std::size_t at = 0; at < size;) {
        const ssize_t n = ::pread(fd, again, std::min(chunk, size - at), static_cast<off_t>(at));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0 || std::memcmp(again, bytes + at, static_cast<std::size_t>(n)) != 0)
            return false;
        at += static_cast<std::size_t>(n);
    }
    return true;
}

void read_stable(int fd, std::size_t capacity, gain_file& file) {
    for (int attempt = 0; attempt < read_attempts; ++attempt) {
        struct stat before {
        }, after{};
        if (::fstat(fd, &before) != 0) {
            file.fault = {file_fault::kind::error, errno};
            return;
        }
        if (!S_ISREG(before.st_mode)) {
            file.fault = {file_fault::kind::not_regular, 0};
            return;
        }
        if (!file.memory) file.memory = {take_gain_memory(), release_gain_memory};
        if (const int error = read_from_start(fd, file.memory.get(), capacity, file.size)) {
            file.fault = {file_fault::kind::error, error};
            return;
        }
        stop_point(fault_point::stop_reading_gains);
        const bool times_unchanged = fault_at(fault_point::stop_reading_gains_in_one_tick);
#if defined(SIGSTOP)
        if (times_unchanged) std::raise(SIGSTOP);
#endif
        if (::fstat(fd, &after) != 0) {
            file.fault = {file_fault::kind::error, errno};
            return;
        }
        if (!fault_at(fault_point::gains_seen_changing) &&
            (times_unchanged || same_state(before, after)) &&
            still_holds(fd, file.memory.get(), file.size)) {
            file.status = gain_file::state::read;
            file.file_size = static_cast<std::uint64_t>(after.st_size);
            file.modified = file_time{after.st_mtim.tv_sec} * 1'000'000'000 + after.st_mtim.tv_nsec;
            return;
        }
    }
    file.fault = {file_fault::kind::kept_changing, 0};
}

}  // namespace

gain_file read_gain_file(const std::string& path) {
    allocation_point(fault_point::gains);
    return read_calibration_file(path, flat_field_bytes);
}

gain_file read_calibration_file(const std::string& path, std::size_t capacity) {
    if (capacity > huge_page) throw std::bad_alloc();
    gain_file file;
    // Non-blocking, so that a FIFO without a writer cannot hold the run.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        // Only a file that is not there means unity gains; one that cannot be read is refused.
        if (errno != ENOENT && errno != ENOTDIR) file.status = gain_file::state::unreadable;
        file.fault = {file_fault::kind::error, errno};
        return file;
    }
    file.status = gain_file::state::unreadable;
    try {
        read_stable(fd, capacity, file);
    } catch (...) {
        ::close(fd);
        throw;
    }
    ::close(fd);
    if (file.status != gain_file::state::read) {
        file.memory.reset();
        file.size = 0;
    }
    return file;
}

}  // namespace zel
