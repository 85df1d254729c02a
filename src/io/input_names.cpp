/*
 * Copies the given bytes unchanged into an owned string, unvalidated.
 */
#include "io/input_names.hpp"

namespace zel {

std::string name_of_input(std::string_view bytes) {
    return std::string(bytes);
}

}  // namespace zel
