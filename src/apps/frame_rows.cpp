#include "apps/frame_rows.hpp"

#include <cstdio>
#include <cstring>

#include "apps/cli.hpp"
#include "apps/failures.hpp"
#include "core/frame.hpp"
#include "io/read_file.hpp"

namespace zel {

bool check_frame_files(const std::vector<std::string>& paths) {
    std::vector<std::uint8_t> frame(raw_frame_bytes);
    for (const std::string& path : paths) {
        const std::optional<std::size_t> bytes_read = read_frame_file(path, frame);
        if (!bytes_read) return false;
        if (*bytes_read < raw_frame_bytes) {
            print_short_frame(path, *bytes_read);
            return false;
        }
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
