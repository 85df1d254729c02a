// What the command lines ask of the operating system beyond reading and writing files; POSIX
// systems and Windows each have their own implementation (platform.cpp, platform_windows.cpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace zel {

struct path_status {
    bool exists = false;
    bool regular = false;  // a regular file, not a directory or a device
    std::uint64_t size = 0;
};

path_status status_of(const std::string& path);

// The directory of the running program's file (links resolved) with its separator; nullopt when
// the system does not tell.
std::optional<std::string> running_program_directory();

// Whether an installed program's data lives under its prefix (PREFIX/share/zel2rgb/), as a
// package installs it; false where the program's folder holds it (the Windows zips).
bool installs_data_under_prefix();

// Whether nothing is at `path` (no such file or directory), as against a file that is there,
// readable or not.
bool names_nothing(const std::string& path);

// The longest path the system opens, in bytes of UTF-8: a longer name cannot be a file's.
std::size_t longest_path_bytes();

// The CPUs the process's affinity mask allows; 0 when the system does not tell.
std::uint32_t affinity_cpus();

// One read of a descriptor: the system's bytes, 0 at the end, negative on an error.
long read_some(int fd, char* out, std::size_t size);

}  // namespace zel
