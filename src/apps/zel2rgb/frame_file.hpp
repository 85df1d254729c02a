// One frame file converted to the PNG beside it, and what the converter says about it: the part
// that a single run and a batch share.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "convert/conversion.hpp"
#include "io/gain_file.hpp"

namespace zel {

// Where a frame is read from and where its picture goes, when not as a single run has it.
struct frame_place {
    std::string_view output_directory = {};  // --out: the PNG's folder in place of the frame's
    // false: a symbolic link at the frame's name is refused as not a regular file, unread.
    bool follow_links = true;
};

// The gain file as read, asked for once the frame has passed; it must outlive the conversion.
using gain_reader = std::function<const gain_file&()>;

struct frame_outcome {
    std::string message;  // as a single run prints it, without a line end where it has none
    int status = 0;       // a single run's exit status
    // The errno behind a failure where one tells: opening the frame, creating or writing the
    // output; ENOMEM when memory ran out. 0 otherwise.
    int error = 0;
    bool unopened = false;  // the frame file could not be opened: `message` is "ERROR opening IN"
};

// Reads `input` into `frame_buffer` (raw_frame_bytes long), converts it and writes its PNG
// beside it by way of a temporary file. `flat_field_path` names the gain file in its messages.
// `threads` as conversion_steps has it (1: the whole frame on the calling thread); `options` a
// batch's dark and depth; `place` where the PNG goes and whether a link is read through. Throws
// std::bad_alloc when the messages themselves cannot be had.
frame_outcome convert_frame_file(const std::string& input, std::span<std::uint8_t> frame_buffer,
                                 const std::string& flat_field_path, const gain_reader& gains,
                                 std::uint32_t threads, const conversion_options& options = {},
                                 const frame_place& place = {});

}  // namespace zel
