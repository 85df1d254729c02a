// Windows: a file's identity is its volume's serial number and its file index, as
// GetFileInformationByHandle gives them; names compare without case, and the system drops the
// dots and spaces that end a name.
#include "io/file_identity.hpp"

#include <windows.h>

#include "io/windows_api.hpp"

namespace zel {

// Asks for the attributes only and shares reading, writing and deletion, so that this brief open
// gets in the way of other users of the file as little as it can.
std::optional<file_identity> identity_of(const std::string& path) {
    // Backup semantics: a directory opens too.
    const HANDLE file = CreateFileW(windows::file_name_of(path).c_str(), FILE_READ_ATTRIBUTES,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (file == INVALID_HANDLE_VALUE) return std::nullopt;
    BY_HANDLE_FILE_INFORMATION info{};
    const bool known = GetFileInformationByHandle(file, &info) != 0;
    CloseHandle(file);
    if (!known) return std::nullopt;
    // The high half is widened before the shift, as a 32-bit value cannot be shifted by 32: high 1
    // and low 2 give 4294967298.
    return file_identity{info.dwVolumeSerialNumber,
                         (std::uint64_t{info.nFileIndexHigh} << 32U) | info.nFileIndexLow};
}

std::optional<file_version> version_of(const std::string& path) {
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!GetFileAttributesExW(windows::file_name_of(path).c_str(), GetFileExInfoStandard, &data))
        return std::nullopt;
    const auto both = [](DWORD high, DWORD low) { return (std::uint64_t{high} << 32U) | low; };
    // The volume stays 0, since these attributes don't name it; two versions compare equal only
    // when creation time, size and last write all agree.
    return file_version{0,
                        both(data.ftCreationTime.dwHighDateTime, data.ftCreationTime.dwLowDateTime),
                        both(data.nFileSizeHigh, data.nFileSizeLow),
                        static_cast<std::int64_t>(both(data.ftLastWriteTime.dwHighDateTime,
                                                       data.ftLastWriteTime.dwLowDateTime))};
}

time_at_name modified_time_of(const std::string& path) {
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!GetFileAttributesExW(windows::file_name_of(path).c_str(), GetFileExInfoStandard, &data)) {
        // Taken at once, before another system call can replace it. Errors other than these two
        // leave `missing` false: the file may be there but closed to us.
        const DWORD error = GetLastError();
        return {std::nullopt, error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND};
    }
    constexpr DWORD not_a_file = FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE;
    return {file_time_of_windows_ticks((std::uint64_t{data.ftLastWriteTime.dwHighDateTime} << 32U) |
                                       data.ftLastWriteTime.dwLowDateTime),
            false, (data.dwFileAttributes & not_a_file) == 0};
}

bool is_directory(const std::string& path) {
    const DWORD attributes = GetFileAttributesW(windows::file_name_of(path).c_str());
    // INVALID_FILE_ATTRIBUTES has all bits set, the directory bit too, so without the first test a
    // missing name would pass for a directory.
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

std::string place_key_of(const std::string& path) {
    // Either separator may end the directory part. It stays with that part: "C:\a" gives "C:\",
    // the root, where "C:" alone would mean the drive's current directory.
    const std::size_t separator = path.find_last_of("/\\");
    const std::string directory =
        separator == std::string::npos ? "." : path.substr(0, separator + 1);
    std::wstring name =
        windows::wide_of(separator == std::string::npos ? path : path.substr(separator + 1));
    while (!name.empty() && (name.back() == L'.' || name.back() == L' ')) name.pop_back();
    // Kernel32's mapping, not user32's: the program needs no other DLL.
    std::wstring upper(name.size(), L'\0');
    // LCMapStringW refuses a length of 0, which is what a name of dots alone comes to. Otherwise
    // "Dark.raw. " has become "Dark.raw" by now and turns into "DARK.RAW".
    if (!name.empty()) {
        const int size = static_cast<int>(name.size());
        LCMapStringW(LOCALE_INVARIANT, LCMAP_UPPERCASE, name.data(), size, upper.data(), size);
    }
    const std::optional<file_identity> in = identity_of(directory);
    // Here the path keeps its case and its trailing dots, so two spellings of one name get
    // different keys.
    if (!in) return "?" + path;
    return std::to_string(in->device) + ":" + std::to_string(in->file) + "/" +
           windows::utf8_of(upper);
}

name_start regular_file_start(const std::string& path, std::span<std::uint8_t> buffer) {
    const DWORD attributes = GetFileAttributesW(windows::file_name_of(path).c_str());
    constexpr DWORD not_a_file =
        FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE;
    // A symbolic link is a reparse point, so it is turned away here and not followed.
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & not_a_file) != 0) return {};
    name_start start{true};
    void* const file = windows::open_for_reading(path);
    // `regular` without `read` tells the caller that a file is at the name but could not be
    // opened.
    if (file == nullptr) return start;
    // The name may have changed hands since its attributes were read, so the open handle is asked
    // as well; for a pipe or a console even `regular` is taken back.
    if (GetFileType(file) == FILE_TYPE_DISK) {
        start.read = windows::read_from_start(file, buffer.data(), buffer.size(), start.bytes) == 0;
    } else {
        start = {};
    }
    CloseHandle(file);
    return start;
}

}  // namespace zel
