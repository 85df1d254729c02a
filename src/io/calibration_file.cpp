// POSIX: the system calls of a calibration file's reading (fstat, pread, a huge page for the
// bytes); when a read is whole and unchanged is stable_read.cpp's.
#include "io/calibration_file.hpp"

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

#include "core/fault.hpp"
#include "core/flat_field.hpp"
#include "io/stable_read.hpp"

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

file_time time_of(const struct timespec& time) {
    return file_time{time.tv_sec} * 1'000'000'000 + time.tv_nsec;
}

}  // namespace

// Since Linux 6.13 ext4, xfs, btrfs and tmpfs give a change after an fstat a time of its own,
// however soon it comes.
int stable_read::state_of(handle file, file_state& state) {
    struct stat status {};
    if (::fstat(static_cast<int>(file), &status) != 0) return errno;
    state = {S_ISREG(status.st_mode), static_cast<std::uint64_t>(status.st_size),
             time_of(status.st_mtim), time_of(status.st_ctim)};
    return 0;
}

std::unique_ptr<std::uint8_t[], void (*)(std::uint8_t*)> stable_read::memory_for(std::size_t) {
    return {take_gain_memory(), release_gain_memory};
}

int stable_read::read_from_start(handle file, std::uint8_t* out, std::size_t size,
                                 std::size_t& total) {
    const int fd = static_cast<int>(file);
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

bool stable_read::still_holds(handle file, const std::uint8_t* bytes, std::size_t size) {
    const int fd = static_cast<int>(file);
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

bool stable_read::held_within_one_tick() {
    const bool held = fault_at(fault_point::stop_reading_gains_in_one_tick);
#if defined(SIGSTOP)
    if (held) std::raise(SIGSTOP);
#endif
    return held;
}

calibration_file read_calibration_file(const std::string& path, std::size_t capacity) {
    if (capacity > huge_page) throw std::bad_alloc();
    calibration_file file;
    // Non-blocking, so that a FIFO without a writer cannot hold the run.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        // Only a file that is not there means unity gains; one that cannot be read is refused.
        if (errno != ENOENT && errno != ENOTDIR) file.status = calibration_file::state::unreadable;
        file.fault = {file_fault::kind::error, errno};
        return file;
    }
    file.status = calibration_file::state::unreadable;
    try {
        stable_read::read_stable(fd, capacity, file);
    } catch (...) {
        ::close(fd);
        throw;
    }
    ::close(fd);
    if (file.status != calibration_file::state::read) {
        file.memory.reset();
        file.size = 0;
    }
    return file;
}

}  // namespace zel
