#include "apps/zel2rgb/job_sizing.hpp"

#include <algorithm>

namespace zel {

namespace {

// A frame in flight holds one descriptor at a time: its file while it is read, then the
// temporary, then the output's directory while it is synced. One more is kept for the process.
constexpr std::uint64_t files_per_worker = 1;
constexpr std::uint64_t spare_files = 1;

// Besides the workers: the thread that reads the names.
constexpr std::uint64_t other_threads = 1;

// A frame's blocks: the frame, the output rows, the tiles' scratch, libpng's and zlib's state.
constexpr std::uint64_t frame_bytes = std::uint64_t{8} << 20;

std::uint64_t per_worker_bytes(const process_room& room) {
    return room.thread_stack_bytes + room.thread_arena_bytes + frame_bytes;
}

// What the name reader takes, and the moment in which an arena is aligned.
std::uint64_t spare_bytes(const process_room& room) {
    return room.thread_stack_bytes + 2 * room.thread_arena_bytes;
}

std::uint64_t after(std::uint64_t room, std::uint64_t spare) {
    return room > spare ? room - spare : 0;
}

}  // namespace

std::uint32_t jobs_within(std::uint32_t wanted, const process_room& room) {
    std::uint64_t jobs = wanted;
    if (room.open_files)
        jobs = std::min(jobs, after(*room.open_files, spare_files) / files_per_worker);
    if (room.threads) jobs = std::min(jobs, after(*room.threads, other_threads));
    if (room.address_space) {
        jobs =
            std::min(jobs, after(*room.address_space, spare_bytes(room)) / per_worker_bytes(room));
    }
    return static_cast<std::uint32_t>(std::max<std::uint64_t>(jobs, 1));
}

}  // namespace zel
