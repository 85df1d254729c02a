// What the converter says about one frame file converted to the PNG beside it: the per-frame
// sequence's result (frame/frame_file.hpp) in a single run's words and exit status.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "apps/failures.hpp"
#include "apps/program_start.hpp"
#include "frame/frame_file.hpp"
#include "frame/frame_read.hpp"

namespace zel {

struct frame_outcome {
    std::string message;  // as a single run prints it, without a line end where it has none
    int status = 0;       // a single run's exit status
    // The errno behind a failure where one tells: opening the frame, creating or writing the
    // output; ENOMEM when memory ran out. 0 otherwise.
    int error = 0;
    bool unopened = false;  // the frame file could not be opened: `message` is "ERROR opening IN"
    // Said before `message`: that there is no gain file and the gains are unity.
    std::string note = {};
    // The same failure as a value: nullopt after a success. `bytes` for a short frame, `fault`
    // for an unreadable one.
    std::optional<failure> refused = std::nullopt;
    std::uint64_t bytes = 0;
    file_fault fault = {};
};

// The sequence's result of frame `input` in words. Throws std::bad_alloc when the messages
// themselves cannot be had.
frame_outcome outcome_of(const std::string& input, const frame_result& result,
                         const frame_settings& settings);

// make_picture and make_picture_of, said as the converter says them.
frame_outcome convert_frame_file(const std::string& input, std::span<std::uint8_t> frame_buffer,
                                 const frame_settings& settings);
frame_outcome convert_read_frame(const std::string& input, const frame_read& frame,
                                 std::span<std::uint8_t> frame_buffer,
                                 const frame_settings& settings);

}  // namespace zel
