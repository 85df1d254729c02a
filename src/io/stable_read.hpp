// How a calibration file is read whole and known unchanged while it was read: the policy once
// (stable_read.cpp), the system calls in each platform's calibration_file.cpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "io/calibration_file.hpp"
#include "io/file_time.hpp"

namespace zel::stable_read {

// An open file: a descriptor, or a HANDLE.
using handle = std::intptr_t;

// What tells a change: a write moves the size or the times.
struct file_state {
    bool regular = false;  // a regular file (on Windows, a disk file)
    std::uint64_t size = 0;
    file_time modified = 0;
    file_time changed = 0;  // the status change time where the system keeps one, else `modified`

    bool operator==(const file_state&) const = default;
};

// The system's side, one each platform.
int state_of(handle file, file_state& state);  // 0, or the errno
std::unique_ptr<std::uint8_t[], void (*)(std::uint8_t*)> memory_for(std::size_t capacity);
// From the start until `size` bytes or the end; the errno of a failure, or 0.
int read_from_start(handle file, std::uint8_t* out, std::size_t size, std::size_t& total);
// Whether the file still holds `bytes` from its start, read again a chunk at a time.
bool still_holds(handle file, const std::uint8_t* bytes, std::size_t size);
// A test build's pause between the reads, with the file's times kept as they were: true where
// the process was held so, which a change meanwhile cannot be told by.
bool held_within_one_tick();

// The file's bytes into `file` (its memory taken once), read again until the file's state
// and a second read agree that no writer was at it; kept_changing after three attempts.
void read_stable(handle file, std::size_t capacity, calibration_file& into);

}  // namespace zel::stable_read
