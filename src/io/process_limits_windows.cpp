#include "io/process_limits.hpp"

namespace zel {

// Windows sets no limit of this kind on a process: handles, threads and address space end only
// where the system's do, which a failed frame's retry covers.
process_room room_of_process() {
    return {};
}

// Every thread's stack is the size the program's header gives (1 MiB), and no limit of the
// address space leaves arenas short.
void fit_threads_to_limits() {}

}  // namespace zel
