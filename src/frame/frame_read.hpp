// Reading a frame file as every program and the library read one, and writing a file's bytes
// as every program writes them: values out, no words, nothing printed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <span>
#include <string>

#include "core/failure.hpp"
#include "io/file_fault.hpp"
#include "io/file_time.hpp"
#include "io/read_file.hpp"

namespace zel {

// A frame file read as every program reads one: at most `bytes.size()` (raw_frame_bytes) of it.
struct frame_read {
    std::size_t bytes = 0;           // read into the buffer
    std::optional<failure> refused;  // frame_unopened, frame_unreadable, frame_is_picture or
                                     // frame_short; nullopt for a frame to use
    file_fault fault;                // why it could not be opened or read
    // The frame file's modification time as the descriptor it was read through had it (not a
    // later look at the name, which a rewrite meanwhile would move): the picture's time comes
    // from it. nullopt where the system did not say; set for every frame that was read.
    std::optional<file_time> modified = std::nullopt;
};

// Whether a file that begins as a PNG is refused as a frame (the converter: an earlier output
// given as a frame) or read as any other.
enum class picture_frames { refused, read };

// Reads and checks a frame file: it must open, be a regular file (FIFOs, devices and sockets
// are not read, so that none can hold the run; a directory reads as 0 bytes) and hold a frame.
// Without `follow_links`, a symbolic link at the name is refused as not a regular file, unread.
frame_read read_frame(const std::string& path, std::span<std::uint8_t> bytes,
                      picture_frames pictures, bool follow_links = true);

// The same checks of a frame read otherwise (a watch's, guarded from writers).
frame_read checked_frame(const prefix_read& read, std::span<const std::uint8_t> bytes,
                         picture_frames pictures, bool follow_links);

// Writes `bytes` to an output's stream: 0, or the errno of the write that did not take them all
// (what a full disk says; commit() would find only the stream's error flag and say EIO).
int write_bytes(std::FILE* stream, std::span<const std::uint8_t> bytes);

}  // namespace zel
