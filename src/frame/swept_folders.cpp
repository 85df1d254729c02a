/*
 * Claims a folder in a mutex-guarded set, then sweeps it unlocked.
 */
#include "frame/swept_folders.hpp"

#include <new>

#include "io/stale_temporaries.hpp"

namespace zel {

void swept_folders::before_writing(const std::string& output_path) noexcept {
    try {
        std::string folder = temporary_folder_of(output_path);
        {
            const std::lock_guard lock(mutex_);
            // The claim precedes the sweep, so a second worker may return while it still runs.
            if (!swept_.insert(folder).second) return;
        }
        static_cast<void>(remove_stale_temporaries(folder));
    } catch (const std::bad_alloc&) {
    }
}

}  // namespace zel
