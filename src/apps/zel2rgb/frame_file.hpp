// One frame file converted to the picture beside it (a PNG, or a batch's TIFF or FITS), and
// what the converter says about it: the sequence that a single run and every frame of a batch
// go through.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "apps/cli.hpp"
#include "apps/failures.hpp"
#include "apps/zel2rgb/swept_folders.hpp"
#include "convert/conversion.hpp"
#include "io/file_time.hpp"
#include "io/gain_file.hpp"
#include "io/output_file.hpp"

namespace zel {

// How the frames of a run are converted.
//
// The picture appears with the newest modification time of what it was made from, each as it
// was when read (as `cp -p` carries a time), so that picture_is_current (picture_record.hpp)
// tells a picture of older bytes: the frame's (frame_read::modified), the gain file's
// (`gains->modified`, or that of the file read here; none for unity gains) and the dark's
// (`dark_modified`). A caller that passes its own gains and dark sets `gains` to a gain_file
// whose `modified` is the one read_gain_file gave (nullopt for gains of no file), and
// `dark_modified` to the dark_file's `modified` whenever it sets `options.dark`.
struct frame_settings {
    std::string flat_field_path;  // names the gain file in the messages
    // The gain file read once for many frames (a batch's), or nullptr: read for the frame once
    // it has passed (a single run). It must outlive the conversion.
    const gain_file* gains = nullptr;
    // As conversion_input has it (1: the whole frame on the calling thread).
    std::uint32_t threads = 0;
    // A batch's dark, depth and picture format (--format: the picture's name ends as
    // suffix_of(options.format) says), and the dark's name in options.notes.dark_file; the gain
    // file's there, where the caller leaves it empty, is flat_field_path when gains of a file
    // (with a modification time) are used.
    conversion_options options = {};
    std::string output_directory = {};  // --out: the picture's folder in place of the frame's
    // false: a symbolic link at the frame's name is refused as not a regular file, unread.
    bool follow_links = true;
    // The PNG's whole name in place of the one derived from the frame's (the library's callers
    // name it); empty for the derived one.
    std::string output_path = {};
    ending_signals signals = ending_signals::handled;  // left alone under a host's own handlers
    // The dark file's modification time as it was read (dark_file::modified), with
    // `options.dark`; nullopt without a dark, or for one that comes from no file.
    std::optional<file_time> dark_modified = std::nullopt;
    // false: the picture keeps the time of its writing. For gains or a dark held in memory (the
    // library's callers'), whose files' times would not tell what it was made from.
    bool records_sources = true;
    // Asked just before the picture takes its name; false abandons it (a watch whose folder's
    // name was pointed at another folder meanwhile: the name would put it there).
    std::function<bool()> still_in_place = {};
    // Where a batch's pictures go, whose stale temporaries it removes once a folder; nullptr: none.
    swept_folders* sweeps = nullptr;
};

struct frame_outcome {
    std::string message;  // as a single run prints it, without a line end where it has none
    int status = 0;       // a single run's exit status
    // The errno behind a failure where one tells: opening the frame, creating or writing the
    // output; ENOMEM when memory ran out. 0 otherwise.
    int error = 0;
    bool unopened = false;  // the frame file could not be opened: `message` is "ERROR opening IN"
    // Said before `message`: that there is no gain file and the gains are unity.
    std::string note = {};
    // The same failure as a value, for callers that say it in words of their own: nullopt after
    // a success. `bytes` for a short frame, `fault` for an unreadable one.
    std::optional<failure> refused = std::nullopt;
    std::uint64_t bytes = 0;
    file_fault fault = {};
};

// Converts `input` by way of `frame_buffer` (raw_frame_bytes long) and writes its PNG beside it,
// in this order: the frame is read and checked, then the gains are read (unless `settings` has
// them) and checked, then the output is made, a temporary file beside it (after the sweep of its
// folder, where the settings have one), then the frame is converted into it and the temporary
// renamed into place. Each step runs only once the one before has passed, so that a refused frame
// reads no gains and a refused gain file or output creates nothing. Throws std::bad_alloc when
// the messages themselves cannot be had.
frame_outcome convert_frame_file(const std::string& input, std::span<std::uint8_t> frame_buffer,
                                 const frame_settings& settings);

// The same from step 2 on, for a frame read and checked already into `frame_buffer`.
frame_outcome convert_read_frame(const std::string& input, const frame_read& frame,
                                 std::span<std::uint8_t> frame_buffer,
                                 const frame_settings& settings);

}  // namespace zel
