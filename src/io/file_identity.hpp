// Which file a name leads to, and what a name itself holds: what a batch needs to tell that two
// names are one file, and what the converter looks at before a picture replaces a file. POSIX
// systems and Windows each have their own side (file_identity.cpp, file_identity_windows.cpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "io/file_time.hpp"

namespace zel {

// A file as the system tells files apart: device and inode, or volume and file index.
struct file_identity {
    std::uint64_t device = 0;
    std::uint64_t file = 0;
    bool operator==(const file_identity&) const = default;
};

// The file that `path` leads to, links followed; nullopt when there is none or it cannot be
// looked at.
std::optional<file_identity> identity_of(const std::string& path);

// What tells a file changed or replaced under its name, links followed, without opening it (on
// Windows a file that anyone holds open that instant cannot be renamed over, and a watch looks
// at its gain file ten times a second): device, inode, size and modification time on POSIX
// systems; creation time, size and last write on Windows, where the file index needs an open.
struct file_version {
    std::uint64_t which = 0;  // the device, or nothing on Windows
    std::uint64_t file = 0;   // the inode, or the creation time
    std::uint64_t size = 0;
    std::int64_t modified = 0;  // nanoseconds on POSIX systems, 100 ns units on Windows
    bool operator==(const file_version&) const = default;
};
std::optional<file_version> version_of(const std::string& path);

// The modification time of what `path` leads to now, links followed, without opening it.
struct time_at_name {
    std::optional<file_time> modified;  // nullopt: nothing there, or it cannot be looked at
    bool missing = false;               // nothing at the name, nor a directory on its way
    bool regular = false;               // a regular file (a FIFO or device is none)
};
time_at_name modified_time_of(const std::string& path);

// Whether `path` leads to a directory, links followed.
bool is_directory(const std::string& path);

// A text that two names share when they name the same entry of the same directory, whether the
// entry exists or not: the directory's identity and the name in it, as the file system compares
// names (on Windows, without case and without trailing dots or spaces). The last part of the
// name is not followed: a link is an entry of its own. A name in a directory that cannot be
// looked at keeps its own text.
std::string place_key_of(const std::string& path);

// The start of what a name holds, the name itself looked at: a symbolic link is not followed.
struct name_start {
    bool regular = false;   // a regular file is at the name (not a link, directory or device)
    bool read = false;      // and it was opened and read from its start
    std::size_t bytes = 0;  // read into the buffer
};

// At most buffer.size() bytes from the start of the regular file at `path`.
name_start regular_file_start(const std::string& path, std::span<std::uint8_t> buffer);

}  // namespace zel
