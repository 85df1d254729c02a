// Replays files or directories of inputs through the fuzz target without libFuzzer, so that the
// corpus runs with any compiler on every build. With --pngs DIR first, it also writes the picture
// of each input that converts to DIR/NAME.png, for comparing builds (scripts/windows.sh).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string_view>
#include <vector>

#include "fuzz_input.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace fs = std::filesystem;

fs::path png_dir;

int replay(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    const std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in),
                                          std::istreambuf_iterator<char>()};
    if (!in.eof() && in.fail()) {
        std::fprintf(stderr, "cannot read %s\n", path.string().c_str());
        return 1;
    }
    LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
    if (png_dir.empty()) return 0;
    const zel::conversion_result result = convert_fuzz_input(bytes);
    if (result.failure != zel::conversion_failure::none) return 0;
    std::ofstream out(png_dir / path.filename().replace_extension(".png"), std::ios::binary);
    out.write(reinterpret_cast<const char*>(result.bytes.data()),
              static_cast<std::streamsize>(result.bytes.size()));
    return out ? 0 : 1;
}

int main(int argc, char** argv) {
    int failures = 0;
    std::size_t inputs = 0;
    int first = 1;
    if (argc > 2 && std::string_view{argv[1]} == "--pngs") {
        png_dir = argv[2];
        first = 3;
    }
    for (int i = first; i < argc; ++i) {
        const fs::path arg = argv[i];
        if (!fs::is_directory(arg)) {
            failures += replay(arg);
            ++inputs;
            continue;
        }
        for (const fs::directory_entry& entry : fs::directory_iterator(arg)) {
            if (!entry.is_regular_file()) continue;
            failures += replay(entry.path());
            ++inputs;
        }
    }
    std::printf("replayed %zu inputs\n", inputs);
    // An empty corpus would pass without testing anything.
    return failures == 0 && inputs > 0 ? 0 : 1;
}
