#include "io/console.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace zel {

bool standard_error_is_terminal() {
    return ::isatty(STDERR_FILENO) == 1;
}

bool reopen_closed_standard_descriptors() {
    bool output_closed = false;
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        // The lower numbers are open by now, so open() gives this one; dup2 where it did not.
        const int null_fd = ::open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
        if (null_fd >= 0 && null_fd != fd) {
            ::dup2(null_fd, fd);
            ::close(null_fd);
        }
        if (fd == STDOUT_FILENO) output_closed = true;
    }
    return output_closed;
}

}  // namespace zel
