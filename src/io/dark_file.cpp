#include "io/dark_file.hpp"

#include <cerrno>
#include <cstring>

#include "core/frame.hpp"
#include "io/gain_file.hpp"
#include "io/platform.hpp"

namespace zel {

dark_file read_dark_file(const std::string& path) {
    dark_file dark;
    // The gain file's reader: regular files only, read again until two reads agree. It reads at
    // most a gain file's size, which is more than a frame's, so a longer file shows as such.
    const gain_file file = read_gain_file(path);
    switch (file.status) {
        case gain_file::state::missing:
            dark.reason = std::strerror(ENOENT);
            return dark;
        case gain_file::state::unreadable:
            dark.reason = file.reason;
            return dark;
        case gain_file::state::read:
            break;
    }
    if (file.size != raw_frame_bytes) {
        const std::uint64_t size = file.size < raw_frame_bytes ? file.size : status_of(path).size;
        dark.reason =
            std::to_string(size) + " bytes, a dark frame needs " + std::to_string(raw_frame_bytes);
        return dark;
    }
    dark.bytes.assign(file.bytes().begin(), file.bytes().end());
    return dark;
}

}  // namespace zel
