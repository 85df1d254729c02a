// Shared by the batch and the watch on purpose: the progress line on standard error.
// Drawn only when standard error is a terminal.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace zel {

// "12/300 frames, 45.6 frames/s, 0:06 left", or "12 frames, 45.6 frames/s" while the total is not
// known yet; no rate before the first frame is done.
std::string progress_text(std::uint64_t done, std::optional<std::uint64_t> total, double seconds);

// The line drawn in place, and erased for the lines of standard output and before the summary.
// Does nothing when it is not `shown`; the caller draws it no more than ten times a second.
class progress_line {
  public:
    using clock = std::chrono::steady_clock;

    explicit progress_line(bool shown) : shown_(shown), start_(clock::now()) {}

    bool shown() const { return shown_; }
    void draw(std::uint64_t done, std::optional<std::uint64_t> total);
    void erase();

  private:
    bool shown_;
    bool drawn_ = false;
    clock::time_point start_;
};

}  // namespace zel
