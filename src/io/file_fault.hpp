// Why a file that is there cannot be used, or why one is missing: the programs and the library
// say it in their own words (frame/failures.hpp).
#pragma once

namespace zel {

struct file_fault {
    enum class kind {
        none,
        error,          // the file system refused: `error` says why (also for a missing file)
        not_regular,    // a directory, FIFO or device
        kept_changing,  // rewritten while it was read, every time it was read
    };
    kind what = kind::none;
    int error = 0;  // the errno, for kind::error
};

}  // namespace zel
