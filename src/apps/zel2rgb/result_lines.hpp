// Shared by the batch and the watch on purpose: the text of their console lines.
// One line a frame, whatever its name holds, so that `grep` and `wc -l` on the console count
// frames.
#pragma once

#include <string>
#include <string_view>

#include "apps/zel2rgb/frame_report.hpp"

namespace zel {

// `text` with its control characters (below 0x20, and 0x7F) written as \n, \r, \t or \xHH (two
// lowercase hex digits). Everything else stays as it is: bytes above 0x7F, and the backslash,
// which separates directories on Windows.
std::string escaped(std::string_view text);

// `message` as one line: escaped, since only names bring control characters into a message, and
// ended by one line end (the one that ends it, or one added where it has none).
std::string line_of(std::string_view message);

// A frame's line: its message as one line, naming also why the frame or its output could not be
// opened, where a single run's message does not.
std::string result_line_of(const frame_outcome& outcome);

}  // namespace zel
