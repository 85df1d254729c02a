// Where the running program lives, for the files that are installed beside it.
#pragma once

#include <string>

namespace zel {

// The directory of the running executable (symbolic links resolved) with its trailing '/', or ""
// when the system does not tell.
std::string executable_directory();

// Whether nothing is at `path` (ENOENT, ENOTDIR), as against a file that is there, readable or not.
bool names_nothing(const std::string& path);

}  // namespace zel
