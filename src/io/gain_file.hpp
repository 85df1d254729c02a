// Reading the gain file of a run: read whole into memory once, so that a later change to the file
// cannot reach the conversion. A file rewritten while it is read is read again.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "io/file_time.hpp"

namespace zel {

// Why a file that is there cannot be used, or why one is missing: the command lines say it in
// their own words.
struct file_fault {
    enum class kind {
        none,
        error,          // the file system refused: `error` says why (also for a missing file)
        not_regular,    // a directory, FIFO or device
        kept_changing,  // rewritten while it was read, every time it was read
    };
    kind what = kind::none;
    int error = 0;  // the errno, for kind::error
};

struct gain_file {
    enum class state {
        read,        // `bytes()` holds at most flat_field_bytes of it
        missing,     // no such file (or directory on the way): unity gains
        unreadable,  // there, but not to be used: `fault` says why
    };
    state status = state::missing;
    file_fault fault;             // why it is unreadable, or missing
    std::uint64_t file_size = 0;  // as the file system gave it, for a file that was read
    // The file's modification time as it was when read, for a file that was read: the pictures
    // made with these bytes carry it. nullopt for gains that come from no file.
    std::optional<file_time> modified = std::nullopt;

    // The memory and its own release, whichever way the platform took it.
    std::unique_ptr<std::uint8_t[], void (*)(std::uint8_t*)> memory{nullptr, nullptr};
    std::size_t size = 0;
    std::span<const std::uint8_t> bytes() const { return {memory.get(), size}; }
};

// Whether the bytes hold a flat field is the conversion's check. Throws std::bad_alloc when the
// memory cannot be had.
gain_file read_gain_file(const std::string& path);

// The same reading and checks for another calibration file: at most `capacity` bytes of it
// (2 MiB at most). A missing file has its fault too, for a reader that must refuse it.
gain_file read_calibration_file(const std::string& path, std::size_t capacity);

}  // namespace zel
