#include "io/stale_temporaries.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/fault.hpp"
#include "io/temporary_lock.hpp"

namespace zel {

namespace {

// What mkstemp puts in place of "XXXXXX": letters and digits.
bool temporary_name(const char* name) {
    constexpr char prefix[] = ".zel2rgb-";
    for (const char* p = prefix; *p != '\0'; ++p, ++name) {
        if (*name != *p) return false;
    }
    for (int i = 0; i < 6; ++i, ++name) {
        const char c = *name;
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) {
            return false;
        }
    }
    return *name == '\0';
}

// Removed while its lock is held and its name is still the locked file's, so that a file made
// under the same name since (after another cleaner removed this one) is never the one removed;
// a creator that meets the lock, or finds its name gone, leaves the file (output_file.cpp).
// Opened for writing, as the write lock needs; a temporary this user may not write is left.
bool remove_if_stale(int directory_fd, const char* name) {
    struct stat named {};
    if (::fstatat(directory_fd, name, &named, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(named.st_mode))
        return false;
    const int fd =
        ::openat(directory_fd, name, O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return false;
    stop_point(fault_point::stop_cleaning);
    const bool removed = lock_temporary(fd) == temporary_lock::held &&
                         still_named(directory_fd, name, fd) &&
                         ::unlinkat(directory_fd, name, 0) == 0;
    ::close(fd);
    return removed;
}

}  // namespace

std::string temporary_folder_of(const std::string& output_path) {
    const std::size_t slash = output_path.rfind('/');
    return slash == std::string::npos ? std::string{} : output_path.substr(0, slash + 1);
}

std::size_t remove_stale_temporaries(const std::string& directory) {
    const int directory_fd =
        ::open(directory.empty() ? "." : directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (directory_fd < 0) return 0;
    DIR* const listing = ::fdopendir(directory_fd);
    if (listing == nullptr) {
        ::close(directory_fd);
        return 0;
    }
    std::size_t removed = 0;
    while (const dirent* entry = ::readdir(listing)) {
        if (entry->d_type != DT_REG && entry->d_type != DT_UNKNOWN) continue;
        if (temporary_name(entry->d_name) && remove_if_stale(directory_fd, entry->d_name)) {
            ++removed;
        }
    }
    ::closedir(listing);
    return removed;
}

}  // namespace zel
