#include "frame/frame_file.hpp"

#include <cerrno>
#include <new>
#include <optional>
#include <utility>

#include "convert/conversion.hpp"
#include "core/flat_field.hpp"
#include "core/frame.hpp"
#include "frame/failures.hpp"
#include "frame/paths.hpp"
#include "frame/pictures.hpp"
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

// A failure of the output at `output_path`, and the errno behind it.
frame_result output_failure(failure what, const std::string& output_path, int error = 0) {
    return {what, output_path, error};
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

frame_result make_picture(const std::string& input, std::span<std::uint8_t> frame_buffer,
                          const frame_settings& settings) {
    // 1. The frame: read and checked before anything else is looked at.
    const frame_read frame =
        read_frame(input, frame_buffer, picture_frames::refused, settings.follow_links);
    return make_picture_of(input, frame, frame_buffer, settings);
}

frame_result make_picture_of(const std::string& input, const frame_read& frame,
                             std::span<std::uint8_t> frame_buffer, const frame_settings& settings) {
    if (frame.refused) {
        const int error = frame.refused == failure::frame_unopened ? frame.fault.error : 0;
        return {*frame.refused, {}, error, frame.bytes, frame.fault};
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

    // 3. Checked: missing ones are unity gains, which the run says before the frame's fate.
    std::optional<std::span<const std::uint8_t>> gain_bytes;
    bool unity_gains = false;
    if (const std::optional<failure> refused = failure_of(gains); !refused) {
        gain_bytes = gains.bytes();
    } else if (refused == failure::gains_missing) {
        // Said once by a run that read them for many frames (a watch's), here for this one.
        unity_gains = settings.gains == nullptr;
    } else {
        return {*refused, output_path, 0, gains.size, gains.fault};
    }

    // From here on every result tells of the unity gains.
    const auto said = [unity_gains](frame_result result) {
        result.unity_gains = unity_gains;
        return result;
    };
    try {
        // 4. The output: a mistyped name or a frame called like an output must not be turned
        // into a picture. Then its temporary beside it; errno as the constructor left it says
        // why it could not be made.
        if (!may_hold_picture(output_path, settings.options.format)) {
            return said(
                output_failure(output_not_picture_of(settings.options.format), output_path));
        }
        if (settings.sweeps != nullptr) settings.sweeps->before_writing(output_path);
        errno = 0;
        output_file output(output_path, settings.signals);
        if (!output.is_open()) {
            return said(output_failure(failure::output_unavailable, output_path, errno));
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
        if (result.failure == failure::out_of_memory) {
            return said(output_failure(failure::out_of_memory, output_path, ENOMEM));
        }
        if (result.failure != failure::none) {
            frame_result failed = output_failure(result.failure, output_path, result.error);
            failed.reason = result.reason;
            return said(std::move(failed));
        }

        // 6. The commit: synced and renamed into place.
        if (settings.still_in_place && !settings.still_in_place()) {
            return said(output_failure(failure::output_unwritable, output_path, place_gone));
        }
        if (const int error = output.commit(); error != 0) {
            return said(output_failure(failure::output_unwritable, output_path, error));
        }
    } catch (const std::bad_alloc&) {
        return said(output_failure(failure::out_of_memory, output_path, ENOMEM));
    }
    return said(output_failure(failure::none, output_path));
}

}  // namespace zel
