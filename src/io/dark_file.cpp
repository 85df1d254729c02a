#include "io/dark_file.hpp"

#include <algorithm>
#include <utility>

#include "io/calibration_file.hpp"

namespace zel {

dark_file read_dark_file(const std::string& path) {
    // One byte more than a frame tells a longer file from an exact one.
    calibration_file read = read_calibration_file(path, raw_frame_bytes + 1);
    dark_file dark;
    if (read.status != calibration_file::state::read) {
        dark.fault = read.fault;
        return dark;
    }
    // What was read, where that is all of it; the file system's size of a longer one.
    dark.size = read.size <= raw_frame_bytes ? read.size
                                             : std::max<std::uint64_t>(read.file_size, read.size);
    if (dark.size != raw_frame_bytes) {
        dark.status = dark_file::state::wrong_size;
        return dark;
    }
    dark.status = dark_file::state::read;
    dark.modified = read.modified;
    dark.memory = std::move(read.memory);
    return dark;
}

}  // namespace zel
