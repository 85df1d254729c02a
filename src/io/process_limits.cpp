#include "io/process_limits.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <malloc.h>
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace zel {

namespace {

std::optional<rlim_t> soft_limit(int resource) {
    rlimit limit{};
    if (::getrlimit(resource, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return std::nullopt;
    return limit.rlim_cur;
}

std::uint64_t less(std::uint64_t limit, std::uint64_t used) {
    return limit > used ? limit - used : 0;
}

// The entries of a directory of /proc/self, the one read itself not counted; nullopt without
// /proc.
std::optional<std::uint64_t> entries_of(const char* path) {
    DIR* dir = ::opendir(path);
    if (dir == nullptr) return std::nullopt;
    std::uint64_t count = 0;
    while (const dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] != '.') ++count;
    }
    ::closedir(dir);
    return count;
}

// Descriptors open now: /proc/self/fd lists them (with the one reading it, not counted); without
// /proc each number below the limit is asked.
std::uint64_t open_descriptors(rlim_t limit) {
    if (const std::optional<std::uint64_t> listed = entries_of("/proc/self/fd")) {
        return *listed > 0 ? *listed - 1 : 0;
    }
    std::uint64_t open = 0;
    for (rlim_t fd = 0; fd < limit && fd < 65536; ++fd) {
        if (::fcntl(static_cast<int>(fd), F_GETFD) != -1 || errno != EBADF) ++open;
    }
    return open;
}

// The size of the process's mappings: the first figure of /proc/self/statm, in pages.
std::optional<std::uint64_t> mapped_bytes() {
    std::FILE* statm = std::fopen("/proc/self/statm", "re");
    if (statm == nullptr) return std::nullopt;
    unsigned long long pages = 0;
    const bool read = std::fscanf(statm, "%llu", &pages) == 1;
    std::fclose(statm);
    if (!read) return std::nullopt;
    return pages * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
}

// Set once by fit_threads_to_limits, before any thread starts.
bool arenas_shared = false;

std::uint64_t default_thread_stack() {
    pthread_attr_t attributes;
    std::size_t size = 0;
    if (::pthread_getattr_default_np(&attributes) == 0) {
        ::pthread_attr_getstacksize(&attributes, &size);
        ::pthread_attr_destroy(&attributes);
    }
    return size;
}

}  // namespace

process_room room_of_process() {
    process_room room;
    if (const std::optional<rlim_t> files = soft_limit(RLIMIT_NOFILE)) {
        room.open_files = less(*files, open_descriptors(*files));
    }
    if (const std::optional<rlim_t> tasks = soft_limit(RLIMIT_NPROC)) {
        room.threads = less(*tasks, entries_of("/proc/self/task").value_or(1));
    }
    if (const std::optional<rlim_t> bytes = soft_limit(RLIMIT_AS)) {
        // Without /proc nothing is known to be mapped: the bound is loose, the retry covers it.
        room.address_space = less(*bytes, mapped_bytes().value_or(0));
    }
    room.thread_stack_bytes = default_thread_stack();
    if (arenas_shared) room.thread_arena_bytes = 0;
    return room;
}

void fit_threads_to_limits() {
    pthread_attr_t attributes;
    if (::pthread_getattr_default_np(&attributes) == 0) {
        if (::pthread_attr_setstacksize(&attributes, program_thread_stack_bytes) == 0)
            ::pthread_setattr_default_np(&attributes);
        ::pthread_attr_destroy(&attributes);
    }
#if defined(M_ARENA_MAX)
    // Threads that share one arena convert a batch as fast (measured: 60 frames on 8 workers).
    if (soft_limit(RLIMIT_AS)) arenas_shared = ::mallopt(M_ARENA_MAX, 1) == 1;
#endif
}

}  // namespace zel
