// Windows: CreateFileW and ReadFile. A directory does not open there (as with fopen), which the
// command lines report as a file that cannot be opened.
#include "io/read_file.hpp"

#include <windows.h>

#include <cerrno>

#include "core/fault.hpp"
#include "io/windows_api.hpp"

namespace zel {

// Windows has no watch of shared folders yet: links are followed as ever.
prefix_read read_prefix(const std::string& path, std::span<std::uint8_t> buffer, bool) {
    return read_range(path, 0, buffer);
}

prefix_read read_range(const std::string& path, std::uint64_t offset,
                       std::span<std::uint8_t> buffer, bool) {
    prefix_read result;
    void* const file = windows::open_for_reading(path);
    if (file == nullptr) {
        result.open_error = windows::errno_of(GetLastError());
        return result;
    }
    // Devices ("NUL", "CON") and pipes are not read, as on POSIX systems.
    result.regular = GetFileType(file) == FILE_TYPE_DISK;
    BY_HANDLE_FILE_INFORMATION info{};
    if (result.regular && GetFileInformationByHandle(file, &info)) {
        const auto both = [](DWORD high, DWORD low) { return (std::uint64_t{high} << 32U) | low; };
        result.modified = file_time_of_windows_ticks(
            both(info.ftLastWriteTime.dwHighDateTime, info.ftLastWriteTime.dwLowDateTime));
        result.size = both(info.nFileSizeHigh, info.nFileSizeLow);
    }
    if (result.regular) {
        result.read_error =
            fault_at(fault_point::read_frame)
                ? EIO
                : windows::read_from(file, offset, buffer.data(), buffer.size(), result.bytes);
    }
    CloseHandle(file);
    return result;
}

bool same_file(const std::string& a, const std::string& b) {
    const auto identity = [](const std::string& path, BY_HANDLE_FILE_INFORMATION& info) {
        const HANDLE file =
            CreateFileW(windows::file_name_of(path).c_str(), FILE_READ_ATTRIBUTES,
                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                        OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
        if (file == INVALID_HANDLE_VALUE) return false;
        const bool known = GetFileInformationByHandle(file, &info) != 0;
        CloseHandle(file);
        return known;
    };
    BY_HANDLE_FILE_INFORMATION first{}, second{};
    return identity(a, first) && identity(b, second) &&
           first.dwVolumeSerialNumber == second.dwVolumeSerialNumber &&
           first.nFileIndexHigh == second.nFileIndexHigh &&
           first.nFileIndexLow == second.nFileIndexLow;
}

}  // namespace zel
