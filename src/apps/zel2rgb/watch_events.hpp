// The watch's watcher: the folder's events and scans turned into names for the queue.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "apps/zel2rgb/watch_state.hpp"
#include "io/folder_watch.hpp"

namespace zel {

class watcher {
  public:
    watcher(watch_state& state, const watch_settings& settings, const folder_watch& folder)
        : state_(state), settings_(settings), folder_(folder) {}

    // Takes `name` when it is a frame of the watch; `catching_up`: from a scan, where a frame
    // with a current picture is left alone.
    void offer(const std::string& name, bool catching_up);

    void rescan() { rescan_ = true; }

    // Whether names of the folder wait for room in the queue.
    bool scan_pending() const { return scanning_ || rescan_; }

    // Takes names from the scan under way while the queue has room; starts one where asked.
    // True once a scan has ended. A scan takes the names in byte order, so that which of two
    // names claims a picture is the same in a running watch and after a restart.
    bool scan_some();

    // The names of one wait's events offered, a lost event's folder scanned again; false when an
    // event ends the watch, its line said.
    bool take(const std::vector<folder_event>& events);

  private:
    void list_names();
    bool has_room();

    watch_state& state_;
    const watch_settings& settings_;
    const folder_watch& folder_;
    std::vector<std::string> names_;  // of the scan under way, in byte order
    std::size_t next_ = 0;
    bool scanning_ = false;
    bool rescan_ = true;  // the catch-up scan at start
};

}  // namespace zel
