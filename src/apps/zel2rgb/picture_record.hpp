// Whether a picture was made from the files now at its sources' names: the record is the
// picture's own modification time, which the converter sets to the newest of its sources' times
// as they were when read (frame_file.hpp). A picture written from bytes that were rewritten
// meanwhile carries the old time and is not current; nor is one of a replaced gain file or dark.
#pragma once

#include <optional>
#include <string>

#include "io/file_time.hpp"
#include "output/picture_format.hpp"
#include "output/quantise.hpp"

namespace zel {

// What a picture is made from, as a run names it.
struct picture_sources {
    std::string frame;
    // The gain file the run uses (--flat, or the one beside the program); while there is no file
    // at the name, the picture's unity gains are current.
    std::string gains;
    std::optional<std::string> dark = std::nullopt;  // --dark
    sample_depth depth = sample_depth::eight;        // --depth
    picture_format format = picture_format::png;     // --format
};

// Whether `picture` is the converter's complete picture of the sources as they are now: a
// regular file under its own name (not a link), a complete picture of 640 x 480 RGB at the depth
// asked in the format asked (a PNG whose last chunk is IEND; a TIFF whose directory, at its end,
// says so and whose strips fit before it; a FITS of three such planes, exactly its header and
// data blocks long), and whose modification time is the newest of the frame's, the gain file's
// and the dark's now. False for anything else, also when a source cannot be looked at: the frame
// is then converted, and fails or succeeds as without the record.
bool picture_is_current(const std::string& picture, const picture_sources& sources);

// Whether a picture's modification time is the record of `newest`: equal, or, where the
// picture's file system keeps coarser times (no digits below a tick of 100 ns, 1 us, 1 ms,
// 10 ms, 1 s or 2 s: NTFS, exFAT, FAT, some network shares), `newest` cut to that tick. Such a
// file system cannot tell a source rewritten within the same tick of the one the picture was
// made from.
bool is_record_of(file_time picture, file_time newest);

}  // namespace zel
