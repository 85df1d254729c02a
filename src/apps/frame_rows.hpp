// What zelflat and zeldark share about their frames: each checked as a raw frame before any
// work, then read again a band of rows at a time as the calibration asks, so that no more than a
// band of every frame is held however many frames there are.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "io/file_fault.hpp"

namespace zel {

// Reads every frame once as the converter reads one; false after the message of the first that
// is refused (status_bad_input).
bool check_frame_files(const std::vector<std::string>& paths);

// Rows of the frame files, for the calibration's frame_rows_reader. A frame that cannot give its
// rows any more (removed, truncated since it was checked) fails the read; report() then prints
// which and why.
class frame_rows_from_files {
  public:
    explicit frame_rows_from_files(const std::vector<std::string>& paths) : paths_(paths) {}

    bool operator()(std::size_t frame, std::uint32_t first, std::span<std::uint8_t> out);

    // "ERROR reading FRAME: REASON", with a line end.
    void report() const;

  private:
    const std::vector<std::string>& paths_;
    std::optional<std::size_t> failed_;
    file_fault fault_;  // why it failed
};

}  // namespace zel
