#include <io.h>

#include <cstdio>

#include "io/console.hpp"

namespace zel {

bool standard_error_is_terminal() {
    return _isatty(_fileno(stderr)) != 0;
}

}  // namespace zel
