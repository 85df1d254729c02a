// Windows: a killed run's temporary stays (it is not opened delete-on-close: the picture its
// rename makes of it would go with its handle), but the system closes its handles. A live
// run holds its temporary open from its creation (CreateFileW makes and opens the name at once)
// until after its rename or removal (output_file_windows.cpp), sharing it for reading and
// deletion only: a file that opens for deletion with no sharing at all is nobody's.
#include "io/stale_temporaries.hpp"

#include <windows.h>

#include <string>
#include <string_view>

#include "io/windows_api.hpp"

namespace zel {

namespace {

// The six letters output_file_windows.cpp puts behind the prefix.
bool temporary_name(const std::string& name) {
    constexpr std::string_view prefix = ".zel2rgb-";
    if (name.size() != prefix.size() + 6 || !name.starts_with(prefix)) return false;
    for (std::size_t i = prefix.size(); i < name.size(); ++i) {
        const char c = name[i];
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) {
            return false;
        }
    }
    return true;
}

constexpr DWORD not_a_file = FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT;

// Opened as itself, never through a link, and deleted through the same handle, so that no other
// file made under the name meanwhile can be the one deleted.
bool remove_if_unheld(const std::wstring& path) {
    const HANDLE file = CreateFileW(path.c_str(), DELETE, 0, nullptr, OPEN_EXISTING,
                                    FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    BY_HANDLE_FILE_INFORMATION info{};
    FILE_DISPOSITION_INFO disposition{};
    disposition.DeleteFile = TRUE;
    const bool removed =
        GetFileInformationByHandle(file, &info) && (info.dwFileAttributes & not_a_file) == 0 &&
        SetFileInformationByHandle(file, FileDispositionInfo, &disposition, sizeof disposition);
    CloseHandle(file);
    return removed;
}

}  // namespace

std::string temporary_folder_of(const std::string& output_path) {
    const std::size_t separator = output_path.find_last_of("/\\");
    return separator == std::string::npos ? std::string{} : output_path.substr(0, separator + 1);
}

std::size_t remove_stale_temporaries(const std::string& directory) {
    std::string prefix = directory;
    if (!prefix.empty() && prefix.back() != '/' && prefix.back() != '\\') prefix += '/';
    WIN32_FIND_DATAW found{};
    const HANDLE search =
        FindFirstFileW(windows::file_name_of(prefix + ".zel2rgb-*").c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) return 0;
    std::size_t removed = 0;
    do {
        if ((found.dwFileAttributes & not_a_file) != 0) continue;
        // The pattern matches short names too: the long one decides.
        const std::string name = windows::utf8_of(found.cFileName);
        if (temporary_name(name) && remove_if_unheld(windows::file_name_of(prefix + name))) {
            ++removed;
        }
    } while (FindNextFileW(search, &found));
    FindClose(search);
    return removed;
}

}  // namespace zel
