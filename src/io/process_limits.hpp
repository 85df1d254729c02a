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
    // The address space a new thread's malloc arena reserves, and for a moment twice that while
    // it is aligned (glibc on a 64-bit system: 64 MiB); 0 where threads share arenas.
    std::uint64_t thread_arena_bytes = std::uint64_t{2} * 4 * 1024 * 1024 * sizeof(long);
};

// The stack every thread the programs start is given, whatever `ulimit -s` says: a worker's
// conversion needs some 20 KiB of it, a stack of the default 8 MiB would take address space a
// frame needs under `ulimit -v`, and one of `ulimit -s 64` less than the work under a sanitizer.
inline constexpr std::uint64_t program_thread_stack_bytes = std::uint64_t{1} << 20;

// Done once before any thread starts: threads started later get a stack of
// program_thread_stack_bytes, and under an address-space limit (RLIMIT_AS) they share the
// main thread's malloc arena, where each would reserve an arena of its own that the room may not
// hold. No-op where the system sets neither (Windows: a thread's stack is the program's 1 MiB).
void fit_threads_to_limits();

// nullopt fields everywhere on a system without such limits (Windows).
process_room room_of_process();

}  // namespace zel
