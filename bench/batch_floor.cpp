// The floor of a batch: libpng's defaults encoding finished RGB rows, each file read and its PNG
// written, on JOBS threads taking the files in turn, and nothing else.
// Usage: batch_floor JOBS ROWS.rgb...   (writes ROWS_floor.png beside each)
#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "png_floor.hpp"

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: batch_floor JOBS ROWS.rgb...\n");
        return 2;
    }
    const int jobs = std::stoi(argv[1]);
    std::atomic<int> next{2};
    std::atomic<bool> failed{false};
    const auto work = [&] {
        std::vector<std::uint8_t> rows(zel::bench::floor_rows_bytes);
        for (int i = next++; i < argc; i = next++) {
            const std::string in = argv[i];
            std::FILE* file = std::fopen(in.c_str(), "rb");
            const bool read =
                file != nullptr && std::fread(rows.data(), 1, rows.size(), file) == rows.size();
            if (file != nullptr) std::fclose(file);
            const std::string out_name = in.substr(0, in.rfind('.')) + "_floor.png";
            std::FILE* out = read ? std::fopen(out_name.c_str(), "wb") : nullptr;
            const bool encoded = out != nullptr && zel::bench::encode_to_stream(rows.data(), out);
            if (out == nullptr || std::fclose(out) != 0 || !encoded) failed = true;
        }
    };
    std::vector<std::thread> threads;
    for (int j = 0; j < jobs; ++j) threads.emplace_back(work);
    for (std::thread& thread : threads) thread.join();
    if (failed) std::fprintf(stderr, "batch_floor: a file could not be read or written\n");
    return failed ? 1 : 0;
}
