// POSIX: the lock that tells a live run's temporary from a dead one's (stale_temporaries.hpp). An
// open file description's lock, which NFS carries to the server as it does any POSIX lock: it
// belongs to the descriptor, not the process, so that a batch's own cleaning conflicts with its
// own workers' temporaries, and it goes with the last descriptor of the file, also a killed
// process's. A write lock, whole file: the writer holds its temporary open for writing anyway.
#pragma once

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>

namespace zel {

enum class temporary_lock { held, taken, unsupported };

// Locks the file of `fd` (open for writing) without waiting: held, taken by another descriptor,
// or unsupported by the file system (then no one can lock it, and no cleaner removes it).
inline temporary_lock lock_temporary(int fd) {
#if defined(F_OFD_SETLK)
    struct flock whole {};
    whole.l_type = F_WRLCK;
    whole.l_whence = SEEK_SET;
    const bool locked = ::fcntl(fd, F_OFD_SETLK, &whole) == 0;
#else
    // flock's locks belong to the open file description too.
    const bool locked = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
#endif
    if (locked) return temporary_lock::held;
    return errno == EAGAIN || errno == EACCES || errno == EWOULDBLOCK ? temporary_lock::taken
                                                                      : temporary_lock::unsupported;
}

// Whether `name` (below the directory of `directory_fd`, or AT_FDCWD) still names the file of `fd`,
// not a link to it nor another file made under the name since.
inline bool still_named(int directory_fd, const char* name, int fd) {
    struct stat opened {
    }, named{};
    return ::fstat(fd, &opened) == 0 &&
           ::fstatat(directory_fd, name, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
           opened.st_dev == named.st_dev && opened.st_ino == named.st_ino;
}

}  // namespace zel
