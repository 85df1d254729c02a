#include "apps/frame_rows.hpp"

#include <cstdio>
#include <cstring>

#include "apps/failures.hpp"
#include "apps/program_start.hpp"
#include "core/frame.hpp"
#include "frame/frame_read.hpp"
#include "io/read_file.hpp"

namespace zel {

bool check_frame_files(const std::vector<std::string>& paths) {
    std::vector<std::uint8_t> frame(raw_frame_bytes);
    for (const std::string& path : paths) {
        // A picture is read as any other file: a calibration names no outputs of the converter.
        const frame_read read = read_frame(path, frame, picture_frames::read);
        if (!read.refused) continue;
        std::string text = message_of(read, path);
        // The calibration tools say why a frame does not open, as a batch does; the converter's
        // words are its own.
        if (read.refused == failure::frame_unopened)
            text.insert(text.size() - 1, ": " + reason_of(read.fault));
        print_error(text);
        return false;
    }
    return true;
}

bool frame_rows_from_files::operator()(std::size_t frame, std::uint32_t first,
                                       std::span<std::uint8_t> out) {
    const prefix_read read = read_range(paths_[frame], std::uint64_t{first} * frame_width, out);
    if (read.open_error == 0 && read.read_error == 0 && read.regular && read.bytes == out.size())
        return true;
    failed_ = frame;
    const int error = read.open_error != 0 ? read.open_error : read.read_error;
    fault_ = error != 0 ? file_fault{file_fault::kind::error, error}
                        : file_fault{file_fault::kind::kept_changing, 0};
    return false;
}

void frame_rows_from_files::report() const {
    if (!failed_) return;
    const std::string text =
        message_of(failure::frame_unreadable, paths_[*failed_], 0, reason_of(fault_));
    print_error(text);
}

}  // namespace zel
