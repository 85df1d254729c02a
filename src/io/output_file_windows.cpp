// Windows: the temporary file is created with CreateFileW and replaces the output with MoveFileExW,
// since rename() fails over an existing file there; MOVEFILE_WRITE_THROUGH returns only once the
// move is on the disk, which stands for the directory's sync. New files take their folder's
// inherited permissions: there are no mode bits to carry over.
#include "io/output_file.hpp"

#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include "core/fault.hpp"
#include "io/stop_signals.hpp"
#include "io/temporaries.hpp"
#include "io/windows_api.hpp"

namespace zel {

namespace {

std::string directory_of(const std::string& path) {
    const std::size_t separator = path.find_last_of("/\\");
    return separator == std::string::npos ? std::string{} : path.substr(0, separator + 1);
}

bool injected(fault_point point, int error) {
    if (!fault_at(point)) return false;
    errno = error;
    return true;
}

// Six letters from a generator seeded by the process and the clock; CREATE_NEW refuses a name
// that exists, and the next one is tried.
std::string temp_suffix(std::uint64_t& state) {
    constexpr char letters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::string suffix;
    for (int i = 0; i < 6; ++i) {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        suffix += letters[(state >> 33U) % (std::size(letters) - 1)];
    }
    return suffix;
}

// A file that another process has open cannot be replaced, and another run's replace holds the
// output open for a moment: two runs of one frame at once failed so under wine. A few retries,
// half a second in all, unless the name is a directory's.
bool replace(const std::wstring& temp, const std::wstring& final) {
    DWORD wait_ms = 1;
    for (int attempt = 0;; ++attempt) {
        const bool held = fault_at(fault_point::sharing_violation);
        if (!held && MoveFileExW(temp.c_str(), final.c_str(),
                                 MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
            return true;
        }
        const DWORD error = held ? ERROR_SHARING_VIOLATION : GetLastError();
        const DWORD attributes = GetFileAttributesW(final.c_str());
        const bool directory =
            attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
        if ((error != ERROR_ACCESS_DENIED && error != ERROR_SHARING_VIOLATION) || directory ||
            attempt == 10) {
            SetLastError(error);
            return false;
        }
        Sleep(wait_ms);
        wait_ms = std::min<DWORD>(wait_ms * 2, 100);
    }
}

void release_hold(int& hold) {
    if (hold >= 0) _close(hold);
    hold = -1;
}

}  // namespace

output_file::output_file(std::string final_path, ending_signals signals)
    : final_path_(std::move(final_path)) {
    if (injected(fault_point::create_temp, EACCES)) return;
    if (signals == ending_signals::handled) handle_ending_signals();
    // A short fixed name, so that a long output name cannot make the temporary name too long.
    const std::string prefix = directory_of(final_path_) + ".zel2rgb-";
    std::uint64_t state = GetCurrentProcessId() ^ (GetTickCount64() << 20U);
    HANDLE file = INVALID_HANDLE_VALUE;
    slot_ = make_temporary([&]() -> const char* {
        for (int attempt = 0; attempt < 100 && file == INVALID_HANDLE_VALUE; ++attempt) {
            temp_path_ = prefix + temp_suffix(state);
            // Shared for deletion, so that the console handler can remove it while it is open.
            file = CreateFileW(windows::file_name_of(temp_path_).c_str(), GENERIC_WRITE,
                               FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, CREATE_NEW,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
            if (file == INVALID_HANDLE_VALUE && GetLastError() != ERROR_FILE_EXISTS) break;
        }
        return file == INVALID_HANDLE_VALUE ? nullptr : temp_path_.c_str();
    });
    if (file == INVALID_HANDLE_VALUE) {
        temp_path_.clear();
        return;
    }
    const std::wstring name = windows::file_name_of(temp_path_);
    // Open from its creation until the destructor, after the rename or the removal, through a
    // handle of its own (the stream's is closed before the rename): a cleaner tells a live run's
    // temporary by it (stale_temporaries_windows.cpp). Without one (no handle to be had), the file
    // stays open until the stream closes, just before the rename, as POSIX systems do then.
    HANDLE hold = nullptr;
    if (slot_ >= 0 && DuplicateHandle(GetCurrentProcess(), file, GetCurrentProcess(), &hold, 0,
                                      FALSE, DUPLICATE_SAME_ACCESS)) {
        hold_fd_ = _open_osfhandle(reinterpret_cast<intptr_t>(hold), _O_BINARY | _O_RDONLY);
        if (hold_fd_ < 0) CloseHandle(hold);
    }
    if (slot_ >= 0) fd_ = _open_osfhandle(reinterpret_cast<intptr_t>(file), _O_BINARY | _O_WRONLY);
    if (fd_ < 0) CloseHandle(file);
    if (fd_ < 0 || (stream_ = _fdopen(fd_, "wb")) == nullptr) {
        if (fd_ >= 0) _close(fd_);
        fd_ = -1;
        DeleteFileW(name.c_str());
        release_hold(hold_fd_);
        release_temporary(slot_);
        slot_ = -1;
        temp_path_.clear();
    }
}

output_file::~output_file() {
    if (stream_ != nullptr) std::fclose(stream_);
    if (!committed_ && !temp_path_.empty()) {
        DeleteFileW(windows::file_name_of(temp_path_).c_str());
        release_temporary(slot_);
    }
    release_hold(hold_fd_);
}

int output_file::commit() {
#if defined(ZEL_FAULT_INJECTION)
    if (fault_at(fault_point::terminate)) console_event_for_tests(CTRL_CLOSE_EVENT);
#endif
    errno = 0;
    int error = 0;
    if (injected(fault_point::flush, ENOSPC) || std::fflush(stream_) != 0 ||
        std::ferror(stream_) != 0) {
        error = errno != 0 ? errno : EIO;
    }
    // After the last write, which would move it, and before the flush, which keeps it too.
    if (error == 0 && modified_) {
        const std::uint64_t ticks = windows_ticks_of(*modified_);
        FILETIME written{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32U)};
        static_cast<void>(
            SetFileTime(reinterpret_cast<HANDLE>(_get_osfhandle(fd_)), nullptr, nullptr, &written));
    }
    if (error == 0) {
        if (injected(fault_point::sync, EIO)) {
            error = errno;
        } else if (!FlushFileBuffers(reinterpret_cast<HANDLE>(_get_osfhandle(fd_)))) {
            error = windows::errno_of(GetLastError());
        }
    }
    // Closed whatever happened before, so that no handle outlives a failed run.
    const bool closed = std::fclose(stream_) == 0;
    stream_ = nullptr;
    if (error == 0 && (!closed || injected(fault_point::close, EIO))) error = errno;
    if (fault_at(fault_point::delay_commit)) Sleep(1500);
    if (error == 0) {
        if (injected(fault_point::rename, EACCES)) {
            error = errno;
        } else if (!replace(windows::file_name_of(temp_path_),
                            windows::file_name_of(final_path_))) {
            error = windows::errno_of(GetLastError());
        }
    }
    if (error != 0) return error;
    committed_ = true;
    release_temporary(slot_);
    return 0;
}

}  // namespace zel
