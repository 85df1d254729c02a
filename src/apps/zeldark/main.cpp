#include "apps/zeldark/run_zeldark.hpp"

#if defined(_WIN32)
#include "io/windows_api.hpp"

// The command line arrives as UTF-16; the program works in UTF-8.
int wmain(int argc, wchar_t** argv) {
    zel::windows::utf8_command_line command_line(argc, argv);
    return zel::run_zeldark(argc, command_line.argv());
}
#else
int main(int argc, char** argv) {
    return zel::run_zeldark(argc, argv);
}
#endif
