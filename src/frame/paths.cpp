#include "frame/paths.hpp"

#include "io/platform.hpp"

namespace zel {

std::string_view base_name_of(std::string_view path) {
    const std::size_t separator = path.find_last_of("/\\");
    return separator == std::string_view::npos ? path : path.substr(separator + 1);
}

static std::string_view directory_of(std::string_view path) {
    return path.substr(0, path.size() - base_name_of(path).size());
}

std::string flat_field_path_of(std::string_view program_path) {
    std::string path{directory_of(program_path)};
    path += flat_field_name;
    return path;
}

// An installed program keeps its data under the prefix, not beside it in bin/: from the
// executable's directory, its parent's share/zel2rgb/. Derived at run time, so that a relocated
// install finds its own.
static std::string shared_flat_field_of(std::string_view executable_directory) {
    std::string_view directory = executable_directory;
    while (directory.size() > 1 && (directory.back() == '/' || directory.back() == '\\'))
        directory.remove_suffix(1);
    std::string_view parent = directory_of(directory);
    if (parent.empty()) parent = executable_directory;  // a root ("/", "C:\\") is its own parent
    const char separator = executable_directory.back();
    std::string path{parent};
    path += "share";
    path += separator;
    path += "zel2rgb";
    path += separator;
    path += flat_field_name;
    return path;
}

std::string find_flat_field(std::string_view program_path, std::string_view executable_directory,
                            const std::function<bool(const std::string&)>& names_nothing) {
    const bool typed_directory = !directory_of(program_path).empty();
    if (executable_directory.empty()) return flat_field_path_of(program_path);
    const std::string first =
        typed_directory ? flat_field_path_of(program_path)
                        : std::string{executable_directory} + std::string{flat_field_name};
    if (!names_nothing(first)) return first;
    std::string shared = shared_flat_field_of(executable_directory);
    if (!names_nothing(shared)) return shared;
    if (typed_directory) return first;
    // Those who keep the gains in their working directory keep them after an install.
    std::string here{flat_field_name};
    if (!names_nothing(here)) return here;
    // An installed program's gains belong under its prefix, not in bin/ beside it; a program
    // unpacked from a zip keeps them in its folder.
    return installs_data_under_prefix() ? shared : first;
}

// The frame's file name under --out. On POSIX systems a '\' is a byte of a name like any other:
// "in/cam1\f.raw" gives "cam1\f_rgb.png", not the "f_rgb.png" of another frame. Beside the
// frame the directory part comes back whole, whichever byte cuts the name.
static std::string_view name_under_output_directory(std::string_view path) {
#if defined(_WIN32)
    return base_name_of(path);
#else
    const std::size_t separator = path.rfind('/');
    return separator == std::string_view::npos ? path : path.substr(separator + 1);
#endif
}

std::string output_name_of(std::string_view input_path, std::string_view output_directory,
                           picture_format format) {
    std::string_view name = output_directory.empty() ? base_name_of(input_path)
                                                     : name_under_output_directory(input_path);
    if (const std::size_t dot = name.rfind('.'); dot != std::string_view::npos) {
        name = name.substr(0, dot);
    }
    std::string path{output_directory.empty() ? directory_of(input_path) : output_directory};
    if (!output_directory.empty() && base_name_of(output_directory) != "") path += '/';
    path += name;
    path += suffix_of(format);
    return path;
}

bool is_picture_name(std::string_view name) {
    for (const picture_format format : picture_formats) {
        if (name.ends_with(suffix_of(format))) return true;
    }
    return false;
}

}  // namespace zel
