// Windows: no watch yet (ReadDirectoryChangesW would give the same events); a folder can still
// be scanned.
#include "io/folder_watch.hpp"

#include <cerrno>

namespace zel {

bool name_matches(const std::string&, const std::string&) {
    return false;
}

bool folder_watch_available() {
    return false;
}

folder_watch::folder_watch(const std::string&) : error_(ENOSYS) {}

folder_watch::~folder_watch() = default;

void folder_watch::wait(std::chrono::milliseconds, std::vector<folder_event>&) {}

folder_scan::folder_scan(const std::string&) {}

folder_scan::~folder_scan() = default;

std::optional<std::string> folder_scan::next() {
    return std::nullopt;
}

}  // namespace zel
