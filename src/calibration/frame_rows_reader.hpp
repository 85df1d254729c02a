// How the calibrations take their frames: a band of rows at a time from the caller, which holds
// the files, so that no more than a band of each frame need be in memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>

namespace zel {

// The rows first .. first + out.size() / frame_width - 1 of frame `frame` into `out`; false when
// the frame cannot give them, which ends the work (the caller knows and says why). Never called
// from two threads at once.
using frame_rows_reader =
    std::function<bool(std::size_t frame, std::uint32_t first, std::span<std::uint8_t> out)>;

}  // namespace zel
