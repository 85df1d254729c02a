/*
 * Converts a frame through make_picture or make_picture_of and puts the frame_result into words.
 * outcome_of builds the message from the failure, the file it concerns and the reason behind it,
 * and adds the exit status and the plain values for callers that word failures themselves.
 */
#include "apps/zel2rgb/frame_report.hpp"

#include "core/error_text.hpp"

namespace zel {

namespace {

// The file a failure is about: the frame, the gain file, or the picture.
const std::string& subject_of(failure what, const std::string& input, const frame_result& result,
                              const frame_settings& settings) {
    // Failures of the frame name the input and those of the gains the flat field's path; the rest
    // break out to the output path. The reference points into an argument, so it must not outlive
    // them.
    switch (what) {
        case failure::frame_unopened:
        case failure::frame_unreadable:
        case failure::frame_short:
        case failure::frame_is_picture:
        case failure::frame_is_tiff:
        case failure::frame_is_fits:
            return input;
        case failure::gains_missing:
        case failure::gains_short:
        case failure::gains_unreadable:
            return settings.flat_field_path;
        // Named in full, so that a failure added to the list must be given its file here.
        case failure::none:
        case failure::dark_wrong_size:
        case failure::dark_unreadable:
        case failure::output_not_picture:
        case failure::output_not_tiff:
        case failure::output_not_fits:
        case failure::output_unavailable:
        case failure::output_unwritable:
        case failure::png_write_struct:
        case failure::png_info_struct:
        case failure::out_of_memory:
        case failure::wrong_buffer_size:
        case failure::unusable_name:
            break;
    }
    return result.output_path;
}

// Why a file could not be used, or a write failed: its fault, its errno, or libpng's words.
std::string reason_in(const frame_result& result) {
    // The most specific reason wins: a file fault hides the errno, and an errno hides the stored
    // words. With none of them set, the reason is whatever result.reason holds, possibly nothing.
    if (result.fault.what != file_fault::kind::none) return reason_of(result.fault);
    if (result.error != 0) return error_text(result.error);
    return result.reason;
}

}  // namespace

frame_outcome outcome_of(const std::string& input, const frame_result& result,
                         const frame_settings& settings) {
    frame_outcome outcome;
    // Set before success and failure part, so that a picture made with unity gains carries the
    // note as well as a later failure does.
    if (result.unity_gains)
        outcome.note = message_of(failure::gains_missing, settings.flat_field_path);
    // A success returns here with `refused` still nullopt, which is how callers tell it from a
    // failure.
    if (result.what == failure::none) {
        outcome.message = done_message(input, result.output_path);
        outcome.status = status_success;
        return outcome;
    }
    outcome.message = message_of(result.what, subject_of(result.what, input, result, settings),
                                 result.bytes, reason_in(result));
    outcome.status = status_of(result.what);
    outcome.error = result.error;
    // True for this one failure only; a frame that was opened but could not be read leaves it
    // false.
    outcome.unopened = result.what == failure::frame_unopened;
    outcome.refused = result.what;
    outcome.bytes = result.bytes;
    outcome.fault = result.fault;
    return outcome;
}

frame_outcome convert_frame_file(const std::string& input, std::span<std::uint8_t> frame_buffer,
                                 const frame_settings& settings) {
    // The temporary result lives until outcome_of has returned, and the outcome keeps its own
    // strings, so nothing refers to it afterwards.
    return outcome_of(input, make_picture(input, frame_buffer, settings), settings);
}

frame_outcome convert_read_frame(const std::string& input, const frame_read& frame,
                                 std::span<std::uint8_t> frame_buffer,
                                 const frame_settings& settings) {
    return outcome_of(input, make_picture_of(input, frame, frame_buffer, settings), settings);
}

}  // namespace zel
