// The names a run derives from its command line: the gain file beside the program and the PNG
// beside the input. Both '/' and '\' separate directories.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "output/picture_format.hpp"

namespace zel {

inline constexpr std::string_view flat_field_name = "zel_flat.raw";
inline constexpr std::string_view output_suffix = "_rgb.png";

// The part of `path` behind its last directory separator (all of it when there is none).
std::string_view base_name_of(std::string_view path);

// The program's directory part followed by "zel_flat.raw".
std::string flat_field_path_of(std::string_view program_path);

// The gain file of a run started as `program_path`: the first of these that names something.
// A path with a directory part: that directory's, then the installed one below the parent of
// `executable_directory` ("share/zel2rgb/zel_flat.raw"). A bare name (found through PATH): the one
// in `executable_directory` (where the program is installed), the installed one, then the
// current directory's. When none is there, the place to put one, for the message to name: beside
// the program typed with a directory, the installed one for a bare name.
std::string find_flat_field(std::string_view program_path, std::string_view executable_directory,
                            const std::function<bool(const std::string&)>& names_nothing);

// The input path with the file name's last '.' and what follows replaced by "_rgb.png", or with
// "_rgb.png" appended when the file name holds no '.'. With an `output_directory`, that name in
// that directory in place of the input's own, the file name then what follows the last '/' (on
// Windows, the last '/' or '\'). A TIFF's or a FITS's name ends in "_rgb.tif" or "_rgb.fits".
std::string output_name_of(std::string_view input_path, std::string_view output_directory = {},
                           picture_format format = picture_format::png);

// Whether `name` ends as the converter's picture of some format does.
bool is_picture_name(std::string_view name);

}  // namespace zel
