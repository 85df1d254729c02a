// What this process may still take of what each worker of a batch holds: open files, threads and
// address space, from its limits (getrlimit) less what it holds already. POSIX systems and
// Windows each have their own implementation (process_limits.cpp, process_limits_windows.cpp).
#pragma once

#include <cstdint>
#include <optional>

namespace zel {

struct process_room {
    // Descriptors free below RLIMIT_NOFILE; nullopt for no limit.
    std::optional<std::uint64_t> open_files;
    // Tasks below RLIMIT_NPROC, less this process's threads; nullopt for no limit. The limit
    // counts every process of the user, which a process cannot see: an upper bound.
    std::optional<std::uint64_t> threads;
    // Bytes below RLIMIT_AS, less what the process has mapped now; nullopt for no limit.
    std::optional<std::uint64_t> address_space;
    // What each new thread maps for its stack.
    std::uint64_t thread_stack_bytes = 0;
};

// nullopt fields everywhere on a system without such limits (Windows).
process_room room_of_process();

}  // namespace zel
