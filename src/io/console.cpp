#include "io/console.hpp"

#include <unistd.h>

namespace zel {

bool standard_error_is_terminal() {
    return ::isatty(STDERR_FILENO) == 1;
}

}  // namespace zel
