#include "io/process_limits.hpp"

namespace zel {

// Windows sets no limit of this kind on a process: handles, threads and address space end only
// where the system's do, which a failed frame's retry covers.
process_room room_of_process() {
    return {};
}

}  // namespace zel
