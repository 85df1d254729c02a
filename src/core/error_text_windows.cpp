// Windows: the runtime's strerror_s, into the caller's buffer.
#include <cstring>

#include "core/error_text.hpp"

namespace zel {

std::string error_text(int error) {
    char buffer[256] = {};
    if (strerror_s(buffer, sizeof buffer, error) != 0) return "Unknown error";
    return buffer;
}

}  // namespace zel
