// Windows: the system calls of a calibration file's reading (ReadFile into memory from the heap,
// its size and last write time for the changes); when a read is whole and unchanged is
// stable_read.cpp's, as on the POSIX side.
#include "io/calibration_file.hpp"

#include <windows.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

#include "io/stable_read.hpp"
#include "io/windows_api.hpp"

namespace zel {

namespace {

void release_gain_memory(std::uint8_t* memory) {
    delete[] memory;
}

HANDLE handle_of(stable_read::handle file) {
    return reinterpret_cast<HANDLE>(file);
}

}  // namespace

// NTFS updates the last write time lazily, and keeps no status change time apart from it.
int stable_read::state_of(handle file, file_state& state) {
    if (GetFileType(handle_of(file)) != FILE_TYPE_DISK) {
        state = {};
        return 0;
    }
    BY_HANDLE_FILE_INFORMATION information{};
    if (!GetFileInformationByHandle(handle_of(file), &information)) {
        return windows::errno_of(GetLastError());
    }
    const file_time written = file_time_of_windows_ticks(
        (std::uint64_t{information.ftLastWriteTime.dwHighDateTime} << 32U) |
        information.ftLastWriteTime.dwLowDateTime);
    state = {true, (std::uint64_t{information.nFileSizeHigh} << 32U) | information.nFileSizeLow,
             written, written};
    return 0;
}

std::unique_ptr<std::uint8_t[], void (*)(std::uint8_t*)> stable_read::memory_for(
    std::size_t capacity) {
    return {new std::uint8_t[capacity], release_gain_memory};
}

int stable_read::read_from_start(handle file, std::uint8_t* out, std::size_t size,
                                 std::size_t& total) {
    return windows::read_from_start(handle_of(file), out, size, total);
}

bool stable_read::still_holds(handle file, const std::uint8_t* bytes, std::size_t size) {
    const HANDLE handle = handle_of(file);
    LARGE_INTEGER start{};
    if (!SetFilePointerEx(handle, start, nullptr, FILE_BEGIN)) return false;
    // From the heap: a thread's stack can be as small as 16 KiB.
    constexpr std::size_t chunk = 64 * 1024;
    const auto buffer = std::make_unique_for_overwrite<std::uint8_t[]>(chunk);
    std::uint8_t* const again = buffer.get();
    for (std::size_t at = 0; at < size;) {
        DWORD n = 0;
        if (!ReadFile(handle, again, static_cast<DWORD>(std::min(chunk, size - at)), &n, nullptr) ||
            n == 0 || std::memcmp(again, bytes + at, n) != 0)
            return false;
        at += n;
    }
    return true;
}

// No process is stopped here: the times are looked at as they are.
bool stable_read::held_within_one_tick() {
    return false;
}

calibration_file read_calibration_file(const std::string& path, std::size_t capacity) {
    calibration_file file;
    void* const handle = windows::open_for_reading(path);
    if (handle == nullptr) {
        const DWORD error = GetLastError();
        // Only a file that is not there means unity gains. A directory does not open here; it is
        // refused as on POSIX systems, where it opens and is not a regular file.
        if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) {
            file.fault = {file_fault::kind::error, windows::errno_of(error)};
            return file;
        }
        file.status = calibration_file::state::unreadable;
        const DWORD attributes = GetFileAttributesW(windows::file_name_of(path).c_str());
        file.fault =
            attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0
                ? file_fault{file_fault::kind::not_regular, 0}
                : file_fault{file_fault::kind::error, windows::errno_of(error)};
        return file;
    }
    file.status = calibration_file::state::unreadable;
    try {
        stable_read::read_stable(reinterpret_cast<stable_read::handle>(handle), capacity, file);
    } catch (...) {
        CloseHandle(handle);
        throw;
    }
    CloseHandle(handle);
    if (file.status != calibration_file::state::read) {
        file.memory.reset();
        file.size = 0;
    }
    return file;
}

}  // namespace zel
