// A file name as a line of standard input holds it, in the UTF-8 the program works in. POSIX
// systems take names as bytes; on Windows a list typed or piped in is in a code page unless it is
// UTF-8 (input_names.cpp, input_names_windows.cpp).
#pragma once

#include <string>
#include <string_view>

namespace zel {

// POSIX systems: the bytes as they are. Windows: bytes that are valid UTF-8 as they are, others
// decoded from the console's input code page when standard input is a console, from the ANSI
// code page otherwise (a pipe from `dir /b`, a file).
std::string name_of_input(std::string_view bytes);

}  // namespace zel
