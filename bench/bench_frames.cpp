// Writes the benchmarks' input files: a photograph as a raw frame, a series of views of several
// for a batch, or flat frames for zelflat.
#include <cstdio>
#include <string>

#include "chart.hpp"
#include "photo_frames.hpp"

namespace {

bool write_file(const std::string& path, const std::vector<std::uint8_t>& bytes) {
    std::FILE* out = std::fopen(path.c_str(), "wb");
    const bool written =
        out != nullptr && std::fwrite(bytes.data(), 1, bytes.size(), out) == bytes.size();
    return out != nullptr && std::fclose(out) == 0 && written;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace zel;
    const std::string command = argc > 1 ? argv[1] : "";
    if (argc == 4 && command == "photo") {
        const auto frame = bench::photo_frame(argv[2]);
        if (!frame) {
            std::fprintf(stderr, "bench_frames: cannot read %s%s.png\n", bench::photo_dir.c_str(),
                         argv[2]);
            return 1;
        }
        return write_file(argv[3], *frame) ? 0 : 1;
    }
    if (argc >= 5 && command == "series") {
        // COUNT frames from the photographs named, in turn, each one a view of its own.
        const int count = std::stoi(argv[3]);
        const int photos = argc - 4;
        for (int i = 0; i < count; ++i) {
            const char* name = argv[4 + i % photos];
            const auto frame = bench::photo_frame(name, bench::view_in_series(i / photos));
            char file[32];
            std::snprintf(file, sizeof file, "/photo_%04d.raw", i);
            if (!frame || !write_file(argv[2] + std::string(file), *frame)) {
                std::fprintf(stderr, "bench_frames: cannot make %s from %s\n", file + 1, name);
                return 1;
            }
        }
        return 0;
    }
    if (argc == 4 && command == "flats") {
        // Noisy flats of a lamp that flickers a little, as a user would take them.
        const int count = std::stoi(argv[2]);
        for (int i = 0; i < count; ++i) {
            chart::flat_target target;
            target.level = 180 + (i % 7);
            target.noise_sigma = 2;
            target.seed = static_cast<std::uint32_t>(i + 1);
            char name[32];
            std::snprintf(name, sizeof name, "/flat_%03d.raw", i);
            if (!write_file(argv[3] + std::string(name),
                            chart::mosaic(chart::render_flat_target(target))))
                return 1;
        }
        return 0;
    }
    std::fprintf(stderr,
                 "usage: bench_frames photo NAME OUT.raw   (NAME of a scikit-image photograph)\n"
                 "       bench_frames series DIR COUNT NAME...   (views of the photographs)\n"
                 "       bench_frames flats COUNT DIR\n");
    return 2;
}
