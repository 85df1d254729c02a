/*
 * Converts names between UTF-8 and UTF-16, opens and reads files through the Windows API and turns
 * its error codes into errno values. Both conversions call the system twice, once to measure and
 * once to fill. open_for_reading passes its path through file_name_of, so that long paths work,
 * and leaves the handle to its caller; read_from positions that handle and loops over ReadFile,
 * returning a failure through errno_of. utf8_command_line holds the converted arguments together
 * with the pointers into them.
 */
#include "io/windows_api.hpp"

#include <windows.h>

#include <algorithm>
#include <cerrno>
#include <limits>

namespace zel::windows {

std::wstring wide_of(std::string_view utf8) {
    // The system call rejects a size of 0, so an empty string is answered here.
    if (utf8.empty()) return {};
    const int size = static_cast<int>(utf8.size());
    // With an explicit size no terminator is counted or written; the string keeps its own.
    const int length = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), size, nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(length), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), size, wide.data(), length);
    return wide;
}

std::string utf8_of(std::wstring_view wide) {
    if (wide.empty()) return {};
    const int size = static_cast<int>(wide.size());
    const int length =
        WideCharToMultiByte(CP_UTF8, 0, wide.data(), size, nullptr, 0, nullptr, nullptr);
    std::string utf8(static_cast<std::size_t>(length), '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide.data(), size, utf8.data(), length, nullptr, nullptr);
    return utf8;
}

std::wstring file_name_of(const std::string& utf8_path) {
    std::wstring name = wide_of(utf8_path);
    // The limit is on the full path that a relative one becomes.
    const DWORD length = GetFullPathNameW(name.c_str(), 0, nullptr, nullptr);
    // The measured length counts the terminator, so MAX_PATH (260) still covers 259 characters.
    // When measuring fails, the name goes on as typed.
    if (length == 0 || length <= MAX_PATH || name.starts_with(L"\\\\?\\")) return name;
    std::wstring full(length, L'\0');
    // This call returns the length without the terminator, which the resize drops. The prefix
    // turns off the resolving of relative parts, so the path must be full before it is added.
    full.resize(GetFullPathNameW(name.c_str(), length, full.data(), nullptr));
    // \\server\share\a becomes \\?\UNC\server\share\a, and C:\dir\a becomes \\?\C:\dir\a in the
    // line below.
    if (full.starts_with(L"\\\\")) return L"\\\\?\\UNC\\" + full.substr(2);
    return L"\\\\?\\" + full;
}

int errno_of(unsigned long error) {
    switch (error) {
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
        case ERROR_INVALID_DRIVE:
        case ERROR_BAD_NETPATH:
            return ENOENT;
        case ERROR_ACCESS_DENIED:
        case ERROR_SHARING_VIOLATION:
        case ERROR_LOCK_VIOLATION:
        case ERROR_CURRENT_DIRECTORY:
            return EACCES;
        case ERROR_FILE_EXISTS:
        case ERROR_ALREADY_EXISTS:
            return EEXIST;
        case ERROR_DISK_FULL:
        case ERROR_HANDLE_DISK_FULL:
            return ENOSPC;
        case ERROR_WRITE_PROTECT:
            return EROFS;
        case ERROR_NOT_ENOUGH_MEMORY:
        case ERROR_OUTOFMEMORY:
            return ENOMEM;
        case ERROR_FILENAME_EXCED_RANGE:
            return ENAMETOOLONG;
        case ERROR_INVALID_NAME:
        case ERROR_DIRECTORY:
            return EINVAL;
        case ERROR_NOT_SAME_DEVICE:
            return EXDEV;
        default:
            return EIO;
    }
}

void* open_for_reading(const std::string& utf8_path) {
    const HANDLE file = CreateFileW(file_name_of(utf8_path).c_str(), GENERIC_READ,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    // A failed open gives INVALID_HANDLE_VALUE, which is not null.
    return file == INVALID_HANDLE_VALUE ? nullptr : file;
}

int read_from_start(void* file, std::uint8_t* out, std::size_t size, std::size_t& total) {
    return read_from(file, 0, out, size, total);
}

int read_from(void* file, std::uint64_t offset, std::uint8_t* out, std::size_t size,
              std::size_t& total) {
    total = 0;
    LARGE_INTEGER start{};
    start.QuadPart = static_cast<LONGLONG>(offset);
    if (!SetFilePointerEx(file, start, nullptr, FILE_BEGIN)) return errno_of(GetLastError());
    while (total < size) {
        const DWORD chunk = static_cast<DWORD>(
            std::min<std::size_t>(size - total, std::numeric_limits<DWORD>::max()));
        DWORD n = 0;
        if (!ReadFile(file, out + total, chunk, &n, nullptr)) return errno_of(GetLastError());
        // A successful read of 0 bytes is the end of the file: the function still returns 0, so a
        // caller finds a short file by comparing total with size.
        if (n == 0) break;
        total += n;
    }
    return 0;
}

utf8_command_line::utf8_command_line(int argc, wchar_t** argv) {
    arguments_.reserve(static_cast<std::size_t>(argc));
    for (int i = 0; i < argc; ++i) arguments_.push_back(utf8_of(argv[i]));
    // Taken only once every string is in place: a string moved by a growing vector could leave its
    // pointer dangling.
    for (std::string& argument : arguments_) pointers_.push_back(argument.data());
    pointers_.push_back(nullptr);
}

}  // namespace zel::windows
