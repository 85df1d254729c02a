// library_rgb FRAME GAINS THREADS RUNS: the library's own conversion to RGB (no encoding) of one
// frame, RUNS times into one buffer; prints the median time of a conversion in microseconds, the
// figure the Python module's call is held to.
#include <zel2rgb/zel2rgb.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <vector>

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: library_rgb FRAME GAINS THREADS RUNS\n");
        return 2;
    }
    std::ifstream in(argv[1], std::ios::binary);
    const std::vector<std::uint8_t> frame{std::istreambuf_iterator<char>(in), {}};
    zel2rgb::options options;
    options.threads = static_cast<std::uint32_t>(std::atoi(argv[3]));
    if (zel2rgb::gains::from_file(argv[2], options.flat_field)) return 1;
    const int runs = std::atoi(argv[4]);
    std::vector<std::uint8_t> rgb(zel2rgb::rgb_samples);
    std::vector<double> times;
    for (int run = 0; run < runs; ++run) {
        const auto start = std::chrono::steady_clock::now();
        if (zel2rgb::convert(frame, rgb, options)) return 1;
        const std::chrono::duration<double, std::micro> took =
            std::chrono::steady_clock::now() - start;
        times.push_back(took.count());
    }
    std::nth_element(times.begin(), times.begin() + runs / 2, times.end());
    std::printf("%.1f\n", times[runs / 2]);
    return 0;
}
