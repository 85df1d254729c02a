// Windows: the gain file read with ReadFile into memory from the heap, checked unchanged by its
// size and last write time around the read and by a second read of the same bytes, as the POSIX
// side does with fstat and pread.
#include "io/gain_file.hpp"

#include <windows.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

#include "core/error_text.hpp"
#include "core/fault.hpp"
#include "core/flat_field.hpp"
#include "io/windows_api.hpp"

namespace zel {

namespace {

void release_gain_memory(std::uint8_t* memory) {
    delete[] memory;
}

bool same_state(const BY_HANDLE_FILE_INFORMATION& a, const BY_HANDLE_FILE_INFORMATION& b) {
    return a.nFileSizeHigh == b.nFileSizeHigh && a.nFileSizeLow == b.nFileSizeLow &&
           a.ftLastWriteTime.dwHighDateTime == b.ftLastWriteTime.dwHighDateTime &&
           a.ftLastWriteTime.dwLowDateTime == b.ftLastWriteTime.dwLowDateTime;
}

constexpr int read_attempts = 3;

// Whether the file still holds `bytes` from its start, read again a chunk at a time. A rewrite in
// place that keeps the size can fall within one tick of the last write time (NTFS updates it
// lazily), and the time alone misses it.
bool still_holds(HANDLE handle, const std::uint8_t* bytes, std::size_t size) {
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

void read_stable(HANDLE handle, std::size_t capacity, gain_file& file) {
    if (GetFileType(handle) != FILE_TYPE_DISK) {
        file.fault = {file_fault::kind::not_regular, 0};
        return;
    }
    for (int attempt = 0; attempt < read_attempts; ++attempt) {
        BY_HANDLE_FILE_INFORMATION before{}, after{};
        if (!GetFileInformationByHandle(handle, &before)) {
            file.fault = {file_fault::kind::error, windows::errno_of(GetLastError())};
            return;
        }
        if (!file.memory) file.memory = {new std::uint8_t[capacity], release_gain_memory};
        if (const int error =
                windows::read_from_start(handle, file.memory.get(), capacity, file.size)) {
            file.fault = {file_fault::kind::error, error};
            return;
        }
        stop_point(fault_point::stop_reading_gains);
        if (!GetFileInformationByHandle(handle, &after)) {
            file.fault = {file_fault::kind::error, windows::errno_of(GetLastError())};
            return;
        }
        if (!fault_at(fault_point::gains_seen_changing) && same_state(before, after) &&
            still_holds(handle, file.memory.get(), file.size)) {
            file.status = gain_file::state::read;
            file.file_size = (std::uint64_t{after.nFileSizeHigh} << 32U) | after.nFileSizeLow;
            file.modified = file_time_of_windows_ticks(
                (std::uint64_t{after.ftLastWriteTime.dwHighDateTime} << 32U) |
                after.ftLastWriteTime.dwLowDateTime);
            return;
        }
    }
    file.fault = {file_fault::kind::kept_changing, 0};
}

}  // namespace

gain_file read_gain_file(const std::string& path) {
    allocation_point(fault_point::gains);
    return read_calibration_file(path, flat_field_bytes);
}

gain_file read_calibration_file(const std::string& path, std::size_t capacity) {
    gain_file file;
    void* const handle = windows::open_for_reading(path);
    if (handle == nullptr) {
        const DWORD error = GetLastError();
        // Only a file that is not there means unity gains. A directory does not open here; it is
        // refused as on POSIX systems, where it opens and is not a regular file.
        if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) {
            file.fault = {file_fault::kind::error, windows::errno_of(error)};
            return file;
        }
        file.status = gain_file::state::unreadable;
        const DWORD attributes = GetFileAttributesW(windows::file_name_of(path).c_str());
        file.fault =
            attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0
                ? file_fault{file_fault::kind::not_regular, 0}
                : file_fault{file_fault::kind::error, windows::errno_of(error)};
        return file;
    }
    file.status = gain_file::state::unreadable;
    try {
        read_stable(handle, capacity, file);
    } catch (...) {
        CloseHandle(handle);
        throw;
    }
    CloseHandle(handle);
    if (file.status != gain_file::state::read) {
        file.memory.reset();
        file.size = 0;
    }
    return file;
}

}  // namespace zel
