// Reading a master dark: a frame of the sensor read without light at the pictures' exposure,
// read whole into memory once with the gain file's checks (a regular file, unchanged while it is
// read), so that a later change to the file cannot reach the frames.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/frame.hpp"
#include "io/calibration_file.hpp"

namespace zel {

struct dark_file {
    enum class state {
        read,        // `frame()` holds it
        wrong_size,  // not exactly a frame: `size` says how many bytes it has
        unreadable,  // missing, or there but not to be used: `fault` says why
    };
    state status = state::unreadable;
    file_fault fault;
    std::uint64_t size = 0;
    std::optional<file_time> modified = std::nullopt;  // as it was when read, for a dark read

    std::unique_ptr<std::uint8_t[], void (*)(std::uint8_t*)> memory{nullptr, nullptr};
    raw_frame frame() const { return raw_frame{memory.get(), raw_frame_bytes}; }
};

// A dark must be exactly raw_frame_bytes long: unlike a frame, whose longer file converts by
// its first bytes, a longer dark is refused, so that a gain file or a picture named in its
// place by mistake cannot be taken from every frame. A named dark that is missing is refused
// too: it is never optional. Throws std::bad_alloc when the memory cannot be had.
dark_file read_dark_file(const std::string& path);

}  // namespace zel
