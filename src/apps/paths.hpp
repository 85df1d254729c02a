// The names a run derives from its command line: the gain file beside the program and the PNG
// beside the input. Both '/' and '\' separate directories.
#pragma once

#include <string>
#include <string_view>

namespace zel {

inline constexpr std::string_view flat_field_name = "zel_flat.raw";
inline constexpr std::string_view output_suffix = "_rgb.png";

// The part of `path` behind its last directory separator (all of it when there is none).
std::string_view base_name_of(std::string_view path);

// The program's directory part followed by "zel_flat.raw".
std::string flat_field_path_of(std::string_view program_path);

// The input path with the file name's last '.' and what follows replaced by "_rgb.png", or with
// "_rgb.png" appended when the file name holds no '.'.
std::string output_name_of(std::string_view input_path);

}  // namespace zel
