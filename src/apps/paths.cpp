/*
 * Splits paths at their last separator and builds the gain file's and the picture's names from the
 * parts; only find_flat_field looks at files, through the test its caller passes.
 */
#include "apps/paths.hpp"

namespace zel {

std::string_view base_name_of(std::string_view path) {
    const std::size_t separator = path.find_last_of("/\\");
    return separator == std::string_view::npos ? path : path.substr(separator + 1);
}

// Keeps the trailing separator, so that a file name can be appended directly.
static std::string_view directory_of(std::string_view path) {
    return path.substr(0, path.size() - base_name_of(path).size());
}

std::string flat_field_path_of(std::string_view program_path) {
    std::string path{directory_of(program_path)};
    path += flat_field_name;
    return path;
}

std::string find_flat_field(std::string_view program_path, std::string_view executable_directory,
                            const std::function<bool(const std::string&)>& names_nothing) {
    if (!directory_of(program_path).empty() || executable_directory.empty())
        return flat_field_path_of(program_path);
    std::string beside{executable_directory};
    beside += flat_field_name;
    // The file beside the executable wins, then the working directory's; with neither, the first
    // is named. `executable_directory` must end in a separator.
    if (!names_nothing(beside)) return beside;
    // Those who keep the gains in their working directory keep them after an install.
    const std::string here{flat_field_name};
    return names_nothing(here) ? beside : here;
}

std::string output_name_of(std::string_view input_path, std::string_view output_directory) {
    std::string_view name = base_name_of(input_path);
    if (const std::size_t dot = name.rfind('.'); dot != std::string_view::npos) {
        name = name.substr(0, dot);
    }
    std::string path{output_directory.empty() ? directory_of(input_path) : output_directory};
    // "out" gains a '/', while "out/" has an empty base name and is left as it is.
    if (!output_directory.empty() && base_name_of(output_directory) != "") path += '/';
    path += name;
    path += output_suffix;
    return path;
}

}  // namespace zel
