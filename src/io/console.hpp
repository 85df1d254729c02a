// What the command lines need to know about their console.
#pragma once

namespace zel {

// Whether standard error is a terminal (a progress line is drawn only there).
bool standard_error_is_terminal();

// Opens the null device on each of descriptors 0, 1 and 2 that is closed (`prog >&-`), so that no
// file the program opens later can take one of their numbers and receive the console's bytes.
// Returns whether standard output was among them: what the program prints then reaches nobody.
bool reopen_closed_standard_descriptors();

}  // namespace zel
