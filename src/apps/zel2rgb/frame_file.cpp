#include "apps/zel2rgb/frame_file.hpp"

#include <cerrno>
#include <new>
#include <optional>
#include <utility>

#include "apps/cli.hpp"
#include "apps/failures.hpp"
#include "apps/paths.hpp"
#include "apps/pictures.hpp"
#include "convert/conversion.hpp"
#include "core/flat_field.hpp"
#include "core/frame.hpp"
#include "io/gain_file.hpp"
#include "io/output_file.hpp"

namespace zel {

namespace {

// The folder a picture was to go into is no longer at its name.
#if defined(ESTALE)
constexpr int place_gone = ESTALE;
#else
constexpr int place_gone = ENOENT;
#endif

// A failure as the converter reports it: its message and status, and the errno behind it.
frame_outcome outcome_of(failure what, const std::string& path, std::uint64_t bytes = 0,
                         int error = 0, std::string_view reason = {}) {
    frame_outcome outcome{message_of(what, path, bytes, reason), status_of(what), error};
    outcome.refused = what;
    return outcome;
}

// A failed conversion as the converter reports it: a failed write's errno in words, or
// libpng's own.
frame_outcome outcome_of(const conversion_result& result, const std::string& output_path) {
    if (result.failure == conversion_failure::out_of_memory) {
        return outcome_of(failure::out_of_memory, output_path, 0, ENOMEM);
    }
    const std::string reason = result.error != 0 ? error_text(result.error) : result.reason;
    return outcome_of(failure_of(result.failure), output_path, 0, result.error, reason);
}

// The newest of the times the picture is made from; nullopt when the frame's is unknown, which
// leaves the picture its own time (never taken for a source's).
std::optional<file_time> picture_time_of(std::optional<file_time> frame,
                                         std::optional<file_time> gains,
                                         std::optional<file_time> dark) {
    if (!frame) return std::nullopt;
    file_time newest = *frame;
    for (const std::optional<file_time> other : {gains, dark}) {
        if (other && *other > newest) newest = *other;
    }
    return newest;
}

}  // namespace

frame_outcome convert_frame_file(const std::string& input, std::span<std::uint8_t> frame_buffer,
                                 const frame_settings& settings) {
    // 1. The frame: read and checked before anything else is looked at.
    const frame_read frame =
        read_frame(input, frame_buffer, picture_frames::refused, settings.follow_links);
    return convert_read_frame(input, frame, frame_buffer, settings);
}

frame_outcome convert_read_frame(const std::string& input, const frame_read& frame,
                                 std::span<std::uint8_t> frame_buffer,
                                 const frame_settings& settings) {
    if (frame.refused) {
        const int error = frame.refused == failure::frame_unopened ? frame.fault.error : 0;
        frame_outcome outcome{message_of(frame, input), status_of(*frame.refused), error,
                              frame.refused == failure::frame_unopened};
        outcome.refused = frame.refused;
        outcome.bytes = frame.bytes;
        outcome.fault = frame.fault;
        return outcome;
    }
    const std::string output_path =
        settings.output_path.empty()
            ? output_name_of(input, settings.output_directory, settings.options.format)
            : settings.output_path;

    // 2. The gains: read once the frame has passed, where the run has not read them already.
    std::optional<gain_file> read_here;
    const gain_file& gains = settings.gains != nullptr
                                 ? *settings.gains
                                 : read_here.emplace(read_gain_file(settings.flat_field_path));

    // 3. Checked: missing ones are unity gains, and the run says so before the frame's message.
    std::optional<std::span<const std::uint8_t>> gain_bytes;
    std::string note;
    if (const std::optional<failure> refused = failure_of(gains); !refused) {
        gain_bytes = gains.bytes();
    } else if (refused == failure::gains_missing) {
        // Said once by a run that read them for many frames (a watch's), here for this one.
        if (settings.gains == nullptr) note = message_of(*refused, settings.flat_field_path);
    } else {
        frame_outcome outcome{message_of(*refused, settings.flat_field_path, gains),
                              status_of(*refused)};
        outcome.refused = refused;
        outcome.bytes = gains.size;
        outcome.fault = gains.fault;
        return outcome;
    }

    // From here on every outcome follows the note.
    const auto said = [&note](frame_outcome outcome) {
        outcome.note = std::move(note);
        return outcome;
    };
    try {
        // 4. The output: a mistyped name or a frame called like an output must not be turned
        // into a picture. Then its temporary beside it; errno as the constructor left it says
        // why it could not be made.
        if (!may_hold_picture(output_path, settings.options.format)) {
            return said(outcome_of(output_not_picture_of(settings.options.format), output_path));
        }
        if (settings.sweeps != nullptr) settings.sweeps->before_writing(output_path);
        errno = 0;
        output_file output(output_path, settings.signals);
        if (!output.is_open()) {
            return said(outcome_of(failure::output_unavailable, output_path, 0, errno));
        }

        // Its time, set once it is complete: the record of what it is made from.
        if (settings.records_sources) {
            const std::optional<file_time> gains_time =
                gain_bytes ? gains.modified : std::optional<file_time>{};
            const std::optional<file_time> dark_time =
                settings.options.dark ? settings.dark_modified : std::nullopt;
            if (const std::optional<file_time> time =
                    picture_time_of(frame.modified, gains_time, dark_time)) {
                output.set_modified(*time);
            }
        }

        // 5. The conversion into it; a TIFF's or a FITS's header names the files it used.
        conversion_input conversion{frame_buffer.first(frame.bytes), gain_bytes, settings.threads,
                                    settings.options};
        if (settings.options.format != picture_format::png) {
            picture_notes& notes = conversion.options.notes;
            // Gains of a file have its time; a batch's unity gains for a missing one have none.
            if (notes.flat_file.empty() && gain_bytes && gains.modified) {
                notes.flat_file = settings.flat_field_path;
            }
            if (!settings.options.dark) notes.dark_file.clear();
        }
        const conversion_result result = convert_frame(conversion, output.stream());
        if (result.failure != conversion_failure::none) {
            return said(outcome_of(result, output_path));
        }

        // 6. The commit: synced and renamed into place.
        if (settings.still_in_place && !settings.still_in_place()) {
            return said(outcome_of(failure::output_unwritable, output_path, 0, place_gone,
                                   error_text(place_gone)));
        }
        if (const int error = output.commit(); error != 0) {
            return said(
                outcome_of(failure::output_unwritable, output_path, 0, error, error_text(error)));
        }
    } catch (const std::bad_alloc&) {
        return said(outcome_of(failure::out_of_memory, output_path, 0, ENOMEM));
    }
    return said({done_message(input, output_path), status_success});
}

}  // namespace zel
