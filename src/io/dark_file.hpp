// Reading a master dark: a raw frame of the sensor's own offset and hot sites, read whole into
// memory once with the gain file's checks, so that a change to the file cannot reach a run.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zel {

struct dark_file {
    std::vector<std::uint8_t> bytes;  // raw_frame_bytes when read
    std::string reason;               // why it cannot be used: a strerror text, "not a regular
                                      // file", "changed while it was read", or its size
    bool read() const { return reason.empty(); }
};

// A dark file must be there (a missing one is an error, not "no dark") and hold exactly one
// frame: anything else is not what zeldark writes. Throws std::bad_alloc when the memory cannot
// be had.
dark_file read_dark_file(const std::string& path);

}  // namespace zel
