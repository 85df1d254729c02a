// Reading the first bytes of a file, and telling whether two names are one file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "io/file_time.hpp"

namespace zel {

struct prefix_read {
    int open_error = 0;    // errno of opening; 0 when the file was opened
    bool regular = false;  // a regular file; only these are read
    bool directory = false;
    std::size_t bytes = 0;  // read into the buffer
    int read_error = 0;     // errno of a read (or fstat) that failed after `bytes`: the file is
                            // refused with it, not taken for a short one
    // As the opened file's own status gave them, before it was read: its time is the one of the
    // bytes read, whatever the name leads to by the time the picture is written.
    std::optional<file_time> modified;
    std::uint64_t size = 0;
};

// Reads at most buffer.size() bytes from the start of a regular file. Anything else is opened
// without blocking (a FIFO with no writer, a device) and not read. Without `follow_links`, a
// symbolic link at the name is not opened either (open_error ELOOP), so that nothing outside a
// shared folder is read through one.
prefix_read read_prefix(const std::string& path, std::span<std::uint8_t> buffer,
                        bool follow_links = true);

// Reads at most buffer.size() bytes from `offset` on of a regular file, as read_prefix does from
// the start: the rows of a frame that a band needs, without reading the rest.
prefix_read read_range(const std::string& path, std::uint64_t offset,
                       std::span<std::uint8_t> buffer, bool follow_links = true);

// Whether both names lead to the same file (device and inode); false when either is missing.
bool same_file(const std::string& a, const std::string& b);

}  // namespace zel
