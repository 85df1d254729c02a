// What the tests of a watched folder share on every platform: the picture a single run makes of
// a frame, and the lines a watch prints.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zel::test {

inline constexpr std::uint16_t first_gain = 0x4000;
inline constexpr std::uint16_t second_gain = 0x6000;

// The PNG a single run writes for random frame `seed` with gains `gain` beside the program.
const std::vector<std::uint8_t>& single_run_png(std::uint32_t seed, std::uint16_t gain);

// The line of a frame converted; its output in `output_directory` when one is given.
std::string done(const std::string& input, const std::string& output_directory = {});

std::string summary(int frames, int converted, int failed);

// The lines of `console` in sorted order: the frames of a scan finish in no order a test can know.
std::string sorted_lines(const std::string& console);

}  // namespace zel::test
