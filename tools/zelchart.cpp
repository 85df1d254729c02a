// Writes the synthetic chart as a raw frame, its ground truth as a PPM, the gain file that undoes
// the chart's vignetting, or a flat frame taken through the same lens.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "chart.hpp"

namespace {

constexpr const char* usage =
    "usage: zelchart chart OUT.raw [--vignette]   mosaicked chart, 307200 bytes\n"
    "       zelchart truth OUT.ppm [--vignette]   what the sensor is shown, binary PPM\n"
    "       zelchart flat OUT.raw                 gains that undo --vignette, 1843200 bytes\n"
    "       zelchart flatframe OUT.raw            a flat frame through that lens, 307200 bytes\n";

// Binary PPM: trivially read by every viewer, so the ground truth needs no PNG code here.
std::vector<std::uint8_t> ppm_bytes(const zel::chart::rgb_image& image) {
    const std::string header = "P6\n" + std::to_string(zel::frame_width) + " " +
                               std::to_string(zel::frame_height) + "\n255\n";
    std::vector<std::uint8_t> bytes(header.begin(), header.end());
    for (const auto& pixel : image.pixels) bytes.insert(bytes.end(), pixel.begin(), pixel.end());
    return bytes;
}

// fclose is checked too: a full disk may only show when the buffer is flushed.
bool write_file(const char* path, std::span<const std::uint8_t> bytes) {
    std::FILE* file = std::fopen(path, "wb");
    if (file == nullptr) return false;
    const bool written = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
    return std::fclose(file) == 0 && written;
}

int bad_usage() {
    std::fputs(usage, stderr);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3 || argc > 4) return bad_usage();
    const std::string_view command = argv[1];
    const char* path = argv[2];
    const bool vignette = argc == 4 && std::string_view(argv[3]) == "--vignette";
    if (argc == 4 && (!vignette || command == "flat" || command == "flatframe")) return bad_usage();

    namespace chart = zel::chart;
    std::vector<std::uint8_t> bytes;
    if (command == "flat") {
        bytes = chart::flat_field_for();
    } else if (command == "flatframe") {
        bytes = chart::mosaic(chart::render_flat_target({}));
    } else if (command == "chart" || command == "truth") {
        chart::rgb_image image = chart::render_test_chart();
        if (vignette) image = chart::apply_vignetting(image);
        bytes = command == "chart" ? chart::mosaic(image) : ppm_bytes(image);
    } else {
        return bad_usage();
    }
    errno = 0;
    if (!write_file(path, bytes)) {
        std::fprintf(stderr, "zelchart: cannot write %s: %s\n", path,
                     errno != 0 ? std::strerror(errno) : "short write");
        return 1;
    }
    return 0;
}
