// Fault injection for the tests: a build with ZEL_FAULT_INJECTION makes one chosen step fail,
// named by the environment, e.g. ZEL_FAULT=write:3 fails the third write of the output. Without
// the option every check is the constant false and compiles away.
#pragma once

#include <new>

namespace zel {

enum class fault_point {
    create_temp,       // creating the temporary output file
    write,             // one write of the output's bytes to the file: ENOSPC
    short_write,       // one write that takes half its bytes, then ENOSPC
    terminate,         // SIGTERM arrives during one write, as from a script's timeout
    flush,             // flushing the output stream
    sync,              // fsync of the output file
    close,             // closing the output file
    rename,            // renaming the temporary file over the output
    frame,             // allocation: the raw frame
    gains,             // allocation: the gain file's bytes, then the gains
    plane,             // allocation: the image plane (render_rgb_rows; the converter takes none)
    work_block,        // allocation: the tiles' scratch
    rows,              // allocation: the 8-bit output rows
    png_write_struct,  // png_create_write_struct returns null
    png_info_struct,   // png_create_info_struct returns null
    png_memory,        // one allocation libpng makes for itself, structures included
};

#if defined(ZEL_FAULT_INJECTION)
// True on the occurrence of `point` that ZEL_FAULT names (its first when no count is given).
bool fault_at(fault_point point);

// For tests inside one process: from now on the given occurrence of `point` fails instead.
void arm_fault(fault_point point, unsigned long occurrence);
#else
constexpr bool fault_at(fault_point) {
    return false;
}
#endif

// An allocation of the conversion that a test can make fail like a real one.
inline void allocation_point(fault_point point) {
    if (fault_at(point)) throw std::bad_alloc();
}

}  // namespace zel
