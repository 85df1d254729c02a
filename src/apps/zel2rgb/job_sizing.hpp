// Shared by the batch and the watch on purpose: how many workers a run of frames starts.
// As many as asked, or fewer where the process may not have what each of them holds (an open
// file, a thread, address space for its stack, memory and frame).
#pragma once

#include <cstdint>

#include "io/process_limits.hpp"

namespace zel {

// At least 1 and at most `wanted`.
std::uint32_t jobs_within(std::uint32_t wanted, const process_room& room);

}  // namespace zel
