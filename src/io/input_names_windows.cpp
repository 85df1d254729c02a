#include "io/input_names.hpp"

#include <windows.h>

#include "io/windows_api.hpp"

namespace zel {

namespace {

bool valid_utf8(std::string_view bytes) {
    return MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, bytes.data(),
                               static_cast<int>(bytes.size()), nullptr, 0) > 0;
}

// The code page that a list on standard input was written in: what a console's keyboard gives,
// or what programs writing to a pipe or a file use for text that is not Unicode.
UINT code_page_of_input() {
    const HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
    DWORD mode = 0;
    if (input != INVALID_HANDLE_VALUE && input != nullptr && GetFileType(input) == FILE_TYPE_CHAR &&
        GetConsoleMode(input, &mode) != 0) {
        return GetConsoleCP();
    }
    return GetACP();
}

}  // namespace

std::string name_of_input(std::string_view bytes) {
    if (bytes.empty() || valid_utf8(bytes)) return std::string(bytes);
    const UINT code_page = code_page_of_input();
    const int size = static_cast<int>(bytes.size());
    const int length = MultiByteToWideChar(code_page, 0, bytes.data(), size, nullptr, 0);
    if (length <= 0) return std::string(bytes);
    std::wstring wide(static_cast<std::size_t>(length), L'\0');
    MultiByteToWideChar(code_page, 0, bytes.data(), size, wide.data(), length);
    return windows::utf8_of(wide);
}

}  // namespace zel
