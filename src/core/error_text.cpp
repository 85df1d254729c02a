#include "core/error_text.hpp"

#include <cstring>

namespace zel {

namespace {

// glibc gives the GNU strerror_r (a pointer to the text, in the buffer or a static one) unless
// the XSI one (0 and the text in the buffer) is asked for; either builds.
[[maybe_unused]] const char* text_of(const char* result, const char*) {
    return result;
}
[[maybe_unused]] const char* text_of(int result, const char* buffer) {
    return result == 0 ? buffer : "Unknown error";
}

}  // namespace

std::string error_text(int error) {
    char buffer[256] = {};
    return text_of(::strerror_r(error, buffer, sizeof buffer), buffer);
}

}  // namespace zel
