// Reading a calibration file (the gain file, a master dark): read whole into memory once, so that
// a later change to the file cannot reach the conversion. A file rewritten while it is read is
// read again.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "io/file_fault.hpp"
#include "io/file_time.hpp"

namespace zel {

struct calibration_file {
    enum class state {
        read,        // `bytes()` holds at most the capacity asked of it
        missing,     // no such file (or directory on the way): for the gains, unity gains
        unreadable,  // there, but not to be used: `fault` says why
    };
    state status = state::missing;
    file_fault fault;             // why it is unreadable, or missing
    std::uint64_t file_size = 0;  // as the file system gave it, for a file that was read
    // The file's modification time as it was when read, for a file that was read: the pictures
    // made with these bytes carry it. nullopt for bytes that come from no file.
    std::optional<file_time> modified = std::nullopt;

    // The memory and its own release, whichever way the platform took it.
    std::unique_ptr<std::uint8_t[], void (*)(std::uint8_t*)> memory{nullptr, nullptr};
    std::size_t size = 0;
    std::span<const std::uint8_t> bytes() const { return {memory.get(), size}; }
};

// At most `capacity` bytes of the file at `path` (2 MiB at most), with the checks every
// calibration file gets: a regular file, unchanged while it is read. A missing file has its
// fault too, for a reader that must refuse it. Throws std::bad_alloc when the memory cannot be
// had.
calibration_file read_calibration_file(const std::string& path, std::size_t capacity);

}  // namespace zel
