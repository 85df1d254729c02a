// What the command lines ask of the operating system beyond reading and writing files; POSIX
// systems and Windows each have their own implementation (platform.cpp, platform_windows.cpp).
#pragma once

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

// The directory of the running program's file with its separator, where the system says where
// that is (Windows); nullopt elsewhere.
std::optional<std::string> running_program_directory();

}  // namespace zel
