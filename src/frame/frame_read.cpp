#include "frame/frame_read.hpp"

#include <cerrno>

#include "core/frame.hpp"
#include "frame/failures.hpp"
#include "frame/pictures.hpp"

namespace zel {

frame_read read_frame(const std::string& path, std::span<std::uint8_t> bytes,
                      picture_frames pictures, bool follow_links) {
    // A name read from a list may hold a NUL, which the file system would take as its end: the
    // output's name, cut there, could be the name of some other file.
    if (path.find('\0') != std::string::npos) {
        return {0, failure::frame_unopened, {file_fault::kind::error, EINVAL}};
    }
    return checked_frame(read_prefix(path, bytes, follow_links), bytes, pictures, follow_links);
}

frame_read checked_frame(const prefix_read& read, std::span<const std::uint8_t> bytes,
                         picture_frames pictures, bool follow_links) {
    if (read.open_error == ELOOP && !follow_links) {
        return {0, failure::frame_unreadable, {file_fault::kind::not_regular, 0}};
    }
    if (read.open_error != 0) {
        return {0, failure::frame_unopened, {file_fault::kind::error, read.open_error}};
    }
    // An I/O error part way through is no short frame.
    if (read.read_error != 0) {
        return {0, failure::frame_unreadable, {file_fault::kind::error, read.read_error}};
    }
    if (!read.regular && !read.directory) {
        return {0, failure::frame_unreadable, {file_fault::kind::not_regular, 0}};
    }
    // An earlier run's picture among the frames (`zel2rgb --batch *` run twice), whatever its size.
    if (pictures == picture_frames::refused) {
        if (const std::optional<picture_format> format =
                picture_format_of_bytes(bytes.first(read.bytes))) {
            return {read.bytes, frame_is_picture_of(*format), {}};
        }
    }
    if (read.bytes < raw_frame_bytes) return {read.bytes, failure::frame_short, {}};
    return {read.bytes, std::nullopt, {}, read.modified};
}

int write_bytes(std::FILE* stream, std::span<const std::uint8_t> bytes) {
    errno = 0;
    const std::size_t done = std::fwrite(bytes.data(), 1, bytes.size(), stream);
    // A stream over a test build's cookie may count a failed write as done: the flag tells.
    if (done == bytes.size() && std::ferror(stream) == 0) return 0;
    return errno != 0 ? errno : EIO;
}

}  // namespace zel
