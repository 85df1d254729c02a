// Windows: the command line arrives as UTF-16; the program works in UTF-8.
#include "apps/zel2rgb/run_zel2rgb.hpp"
#include "io/windows_api.hpp"

int wmain(int argc, wchar_t** argv) {
    zel::windows::utf8_command_line command_line(argc, argv);
    return zel::run_converter(argc, command_line.argv());
}
