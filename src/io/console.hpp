// What the command lines need to know about their console.
#pragma once

namespace zel {

// Whether standard error is a terminal (a progress line is drawn only there).
bool standard_error_is_terminal();

}  // namespace zel
