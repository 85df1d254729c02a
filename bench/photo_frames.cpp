// Raw frames made from photographs, for the benchmarks: each frame a differently scaled, placed
// and mirrored view of one of the photographs given, resampled to 640 x 480 and mosaicked into the
// sensor's RGGB layout. Photographs cost the encoder far more than the synthetic chart does.
// Usage: photo_frames OUT_DIR COUNT PHOTO.png...   (writes OUT_DIR/photo_NNNN.raw)
#include <png.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace {

constexpr int width = 640;
constexpr int height = 480;

struct photo {
    int width = 0, height = 0;
    std::vector<std::uint8_t> rgb;
};

bool load(const char* path, photo& out) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (png_image_begin_read_from_file(&image, path) == 0) return false;
    image.format = PNG_FORMAT_RGB;
    out.width = static_cast<int>(image.width);
    out.height = static_cast<int>(image.height);
    out.rgb.resize(PNG_IMAGE_SIZE(image));
    return png_image_finish_read(&image, nullptr, out.rgb.data(), 0, nullptr) != 0;
}

// Channel k of the photograph at (x, y), bilinear between its pixels.
double sample(const photo& p, double x, double y, int k) {
    x = std::clamp(x, 0.0, p.width - 1.0);
    y = std::clamp(y, 0.0, p.height - 1.0);
    const int x0 = static_cast<int>(x), y0 = static_cast<int>(y);
    const int x1 = std::min(x0 + 1, p.width - 1), y1 = std::min(y0 + 1, p.height - 1);
    const double fx = x - x0, fy = y - y0;
    const auto at = [&](int px, int py) { return p.rgb[(std::size_t(py) * p.width + px) * 3 + k]; };
    const double top = at(x0, y0) * (1 - fx) + at(x1, y0) * fx;
    const double bottom = at(x0, y1) * (1 - fx) + at(x1, y1) * fx;
    return top * (1 - fy) + bottom * fy;
}

// Variation v of a photograph: zoomed in a little more each step, the window moved across it,
// every other one mirrored.
std::vector<std::uint8_t> frame_of(const photo& p, int v) {
    const double cover = std::max(double(width) / p.width, double(height) / p.height);
    const double scale = cover * (1.0 + 0.08 * (v % 6));
    const double span_x = p.width - width / scale, span_y = p.height - height / scale;
    const double left = span_x * ((v * 37) % 11) / 10.0, top = span_y * ((v * 53) % 7) / 6.0;
    const bool mirrored = v % 2 == 1;
    std::vector<std::uint8_t> raw(std::size_t(width) * height);
    for (int row = 0; row < height; ++row) {
        for (int col = 0; col < width; ++col) {
            // RGGB: red at even row and column, blue at odd ones, green elsewhere.
            const int k = (row % 2 == 0) ? (col % 2 == 0 ? 0 : 1) : (col % 2 == 0 ? 1 : 2);
            const int c = mirrored ? width - 1 - col : col;
            const double value =
                sample(p, left + (c + 0.5) / scale - 0.5, top + (row + 0.5) / scale - 0.5, k);
            raw[std::size_t(row) * width + col] =
                static_cast<std::uint8_t>(std::clamp(value + 0.5, 0.0, 255.0));
        }
    }
    return raw;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: photo_frames OUT_DIR COUNT PHOTO.png...\n");
        return 2;
    }
    const std::string out_dir = argv[1];
    const int count = std::stoi(argv[2]);
    std::vector<photo> photos(static_cast<std::size_t>(argc - 3));
    for (int i = 3; i < argc; ++i) {
        if (!load(argv[i], photos[std::size_t(i - 3)])) {
            std::fprintf(stderr, "photo_frames: cannot read %s\n", argv[i]);
            return 1;
        }
    }
    for (int i = 0; i < count; ++i) {
        const int n = static_cast<int>(photos.size());
        const std::vector<std::uint8_t> raw = frame_of(photos[std::size_t(i % n)], i / n);
        char name[32];
        std::snprintf(name, sizeof name, "/photo_%04d.raw", i);
        std::FILE* out = std::fopen((out_dir + name).c_str(), "wb");
        if (out == nullptr || std::fwrite(raw.data(), 1, raw.size(), out) != raw.size() ||
            std::fclose(out) != 0) {
            std::fprintf(stderr, "photo_frames: cannot write %s%s\n", out_dir.c_str(), name);
            return 1;
        }
    }
    return 0;
}
