// The watch's calibration: the gains and the dark read at start, and read again whenever their
// files are replaced while the watch runs.
#pragma once

#include <string>

#include "apps/zel2rgb/watch_state.hpp"
#include "io/file_identity.hpp"

namespace zel {

// What tells a file replaced under its name from the one read: `zelflat` writes a new file and
// renames it over the old one, which changes the inode; an edit in place changes size or time.
// Kept as plain fields rather than an optional: GCC's -O2 on mingw takes an empty one's payload
// for uninitialized when the stamps are compared.
struct file_stamp {
    bool exists = false;
    file_version version = {};
    bool operator==(const file_stamp&) const = default;
};

// Reads the calibration files again when they were replaced; the line that says so, or the
// refusal of the new files, which leaves the old ones in use.
class calibration_files {
  public:
    explicit calibration_files(const watch_settings& settings) : settings_(settings) {}

    // The first reading, or the refusal that ends the watch before it starts.
    std::string start(watch_state& state);

    void check(watch_state& state);

  private:
    const watch_settings& settings_;
    file_stamp gain_stamp_;
    file_stamp dark_stamp_;
};

}  // namespace zel
