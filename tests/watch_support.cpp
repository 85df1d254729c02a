/*
 * Makes each reference picture by one real converter run per seed and gain, and builds the console
 * text that watch tests compare against.
 */
#include "watch_support.hpp"

#include <algorithm>
#include <cstdio>
#include <map>
#include <sstream>
#include <utility>

#include "core/flat_field.hpp"
#include "frame/paths.hpp"
#include "reliability_support.hpp"

namespace zel::test {

const std::vector<std::uint8_t>& single_run_png(std::uint32_t seed, std::uint16_t gain) {
    static std::map<std::pair<std::uint32_t, std::uint16_t>, std::vector<std::uint8_t>> made;
    // An empty vector marks a pair not yet made, so the converter runs only on first use. Adding
    // later pairs moves no map element, so references already returned stay valid.
    std::vector<std::uint8_t>& png = made[{seed, gain}];
    if (png.empty()) {
        const temp_dir dir;
        write_file(dir / "f.raw", random_frame(seed));
        fs::create_directories(dir / "bin");
        write_file(dir / "bin/zel_flat.raw", gain_file_of_size(gain, flat_field_bytes));
        const run_result r = run_converter_binary({"f.raw"}, {dir.path(), "bin/zel2rgb"});
        EXPECT_EQ(r.status, 0) << r.out;
        png = read_file(dir / "f_rgb.png");
    }
    return png;
}

std::string done(const std::string& input, const std::string& output_directory) {
    return input + " -> " + output_name_of(input, output_directory) + " : Done!\n";
}

std::string summary(int frames, int converted, int failed) {
    // Three 11-character ints and 29 fixed characters need 63 bytes with the terminator, so
    // nothing is cut.
    char line[80];
    std::snprintf(line, sizeof line, "%d %s: %d converted, %d failed\n", frames,
                  frames == 1 ? "frame" : "frames", converted, failed);
    return line;
}

std::string sorted_lines(const std::string& console) {
    std::vector<std::string> lines;
    std::istringstream in(console);
    // A last line without a newline gains one: "b\na" becomes "a\nb\n". Repeated lines are kept,
    // so a doubled message still shows.
    for (std::string line; std::getline(in, line);) lines.push_back(line + "\n");
    std::sort(lines.begin(), lines.end());
    std::string text;
    for (const std::string& line : lines) text += line;
    return text;
}

}  // namespace zel::test
