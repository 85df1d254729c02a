// The registry of temporaries: the output files still being written, in every thread, which a
// signal that ends the process removes first (see stop_signals.hpp). POSIX systems and Windows
// each have their own implementation (temporaries.cpp, temporaries_windows.cpp).
#pragma once

#include <cstddef>
#include <functional>

namespace zel {

// Temporaries that exist at the same time: making one more fails like a directory that takes no
// new file. A batch has one for each frame in flight, up to 1024.
inline constexpr std::size_t max_open_outputs = 1024;

// Sets aside room for `count` temporaries at once, for a caller that will have several (a batch:
// one for each frame in flight), before its first: the room is allocated once, never in a signal
// handler, and kept. Without it, the first temporary sets aside room for one, and each beyond the
// room for one more. False when the memory could not be had or `count` is past max_open_outputs.
bool reserve_temporaries(std::size_t count);

// Makes a temporary and registers it in one step that no signal from outside can split: `make`
// creates the file and returns its name, or nullptr when it could not. Returns the temporary's
// slot, or -1 with errno set: the removal of every temporary has begun (before the making, and
// `make` is not called; or during it, and the file is left registered for the removal), no room
// could be had, or `make` failed. A file that `make` created is the caller's to remove whenever
// -1 comes back.
int make_temporary(const std::function<const char*()>& make);

// The temporary of `slot` no longer exists under its name (removed, or renamed to the output).
void release_temporary(int slot) noexcept;

// Unlinks every registered temporary, waiting a few milliseconds for those being made, and lets
// no new one be made. Async-signal-safe: a caller's own handler may call it.
void remove_all_temporaries() noexcept;

}  // namespace zel
