#include "apps/failures.hpp"

#include <cstdio>

#include "apps/program_start.hpp"

namespace zel {

namespace {

std::string with_names(const char* format, std::string_view input, std::string_view output) {
    const std::string in(input), out(output);
    const int length = std::snprintf(nullptr, 0, format, in.c_str(), out.c_str());
    std::string text(length > 0 ? static_cast<std::size_t>(length) : 0, '\0');
    std::snprintf(text.data(), text.size() + 1, format, in.c_str(), out.c_str());
    return text;
}

}  // namespace

int status_of(failure what) {
    switch (what) {
        case failure::none:
        case failure::gains_missing:  // a note: the run goes on with unity gains
            return status_success;
        case failure::frame_unopened:
        case failure::frame_unreadable:
        case failure::frame_short:
        case failure::frame_is_picture:
        case failure::frame_is_tiff:
        case failure::frame_is_fits:
        case failure::gains_short:
        case failure::gains_unreadable:
        case failure::dark_wrong_size:
        case failure::dark_unreadable:
        case failure::unusable_name:
            return status_bad_input;
        case failure::output_not_picture:
        case failure::output_not_tiff:
        case failure::output_not_fits:
        case failure::output_unavailable:
        case failure::output_unwritable:
        case failure::png_write_struct:
        case failure::png_info_struct:
        case failure::out_of_memory:
        case failure::wrong_buffer_size:
            break;
    }
    return status_failure;
}

std::string done_message(std::string_view input, std::string_view output) {
    return with_names(message::done, input, output);
}

std::string up_to_date_message(std::string_view input, std::string_view output) {
    return with_names(message::up_to_date, input, output);
}

std::string message_of(const frame_read& read, const std::string& path) {
    if (!read.refused) return {};
    return message_of(*read.refused, path, read.bytes, reason_of(read.fault));
}

}  // namespace zel
