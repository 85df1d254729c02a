#include <fcntl.h>
#include <io.h>

#include <cstdio>

#include "io/console.hpp"

namespace zel {

bool standard_error_is_terminal() {
    return _isatty(_fileno(stderr)) != 0;
}

// A process started without standard handles has no runtime descriptors 0, 1 and 2 either
// (_get_osfhandle gives -1, or -2 for a handle the runtime never had), and _open_osfhandle, by
// which the output is opened, would hand out the lowest free number.
bool reopen_closed_standard_descriptors() {
    bool output_closed = false;
    for (int fd = 0; fd <= 2; ++fd) {
        const intptr_t handle = _get_osfhandle(fd);
        if (handle != -1 && handle != -2) continue;
        const int null_fd = _open("NUL", fd == 0 ? _O_RDONLY : _O_WRONLY);
        if (null_fd >= 0 && null_fd != fd) {
            _dup2(null_fd, fd);
            _close(null_fd);
        }
        if (fd == 1) output_closed = true;
    }
    return output_closed;
}

}  // namespace zel
