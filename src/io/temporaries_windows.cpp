// Windows: the console handler that removes the temporaries runs on a thread of its own, not
// inside a signal, so a lock and strings will do. The making of a temporary holds the lock, so
// that a console event waits for the temporary it would otherwise miss.
#include "io/temporaries.hpp"

#include <windows.h>

#include <cerrno>
#include <map>
#include <mutex>
#include <string>

#include "io/windows_api.hpp"

namespace zel {

namespace {

std::mutex registry_lock;
std::map<int, std::wstring> temporaries;
bool removal_started = false;  // under the lock

}  // namespace

// The map grows as it needs; there is nothing to set aside.
bool reserve_temporaries(std::size_t count) {
    if (count <= max_open_outputs) return true;
    errno = EMFILE;
    return false;
}

int make_temporary(const std::function<const char*()>& make) {
    const std::lock_guard lock(registry_lock);
    if (removal_started) {
        errno = EINTR;
        return -1;
    }
    if (temporaries.size() >= max_open_outputs) {
        errno = EMFILE;
        return -1;
    }
    const char* const name = make();
    if (name == nullptr) return -1;
    int slot = 0;
    while (temporaries.contains(slot)) ++slot;
    temporaries.emplace(slot, windows::file_name_of(name));
    return slot;
}

void release_temporary(int slot) noexcept {
    if (slot < 0) return;
    const std::lock_guard lock(registry_lock);
    temporaries.erase(slot);
}

void remove_all_temporaries() noexcept {
    const std::lock_guard lock(registry_lock);
    removal_started = true;
    for (const auto& [slot, name] : temporaries) DeleteFileW(name.c_str());
}

}  // namespace zel
