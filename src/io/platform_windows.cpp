#include "io/platform.hpp"

#include <io.h>
#include <windows.h>

#include <algorithm>
#include <bit>

#include "io/windows_api.hpp"

namespace zel {

path_status status_of(const std::string& path) {
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!GetFileAttributesExW(windows::file_name_of(path).c_str(), GetFileExInfoStandard, &data)) {
        return {};
    }
    const bool regular =
        (data.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) == 0;
    return {true, regular, (std::uint64_t{data.nFileSizeHigh} << 32U) | data.nFileSizeLow};
}

std::optional<std::string> running_program_directory() {
    std::wstring name(MAX_PATH, L'\0');
    for (;;) {
        const DWORD length = GetModuleFileNameW(nullptr, name.data(), DWORD(name.size()));
        if (length == 0) return std::nullopt;
        if (length < name.size()) {
            name.resize(length);
            break;
        }
        name.resize(name.size() * 2);  // cut short: a long path
    }
    name.resize(name.find_last_of(L"\\/") + 1);
    if (name.starts_with(L"\\\\?\\UNC\\")) {
        name = L"\\\\" + name.substr(8);
    } else if (name.starts_with(L"\\\\?\\")) {
        name = name.substr(4);
    }
    return windows::utf8_of(name);
}

bool installs_data_under_prefix() {
    return false;
}

bool names_nothing(const std::string& path) {
    if (GetFileAttributesW(windows::file_name_of(path).c_str()) != INVALID_FILE_ATTRIBUTES) {
        return false;
    }
    const DWORD error = GetLastError();
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
}

std::size_t longest_path_bytes() {
    // Long paths: 32,767 UTF-16 units, each at most three bytes of UTF-8.
    return std::size_t{32'767} * 3;
}

std::uint32_t affinity_cpus() {
    // Windows has no control groups, so no quota file is found there (under wine, on the drive
    // of the host's root, the host's are read, and their quota holds for the process too).
    DWORD_PTR process = 0;
    DWORD_PTR system = 0;
    if (GetProcessAffinityMask(GetCurrentProcess(), &process, &system) == 0) return 0;
    return static_cast<std::uint32_t>(std::popcount(process));
}

long read_some(int fd, char* out, std::size_t size) {
    return _read(fd, out, static_cast<unsigned>(std::min<std::size_t>(size, 1U << 30)));
}

}  // namespace zel
