#include "apps/paths.hpp"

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

std::string output_name_of(std::string_view input_path) {
    const std::string_view directory = directory_of(input_path);
    std::string_view name = base_name_of(input_path);
    if (const std::size_t dot = name.rfind('.'); dot != std::string_view::npos) {
        name = name.substr(0, dot);
    }
    std::string path{directory};
    path += name;
    path += output_suffix;
    return path;
}

}  // namespace zel
