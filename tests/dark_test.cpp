// Dark subtraction: the saturating subtraction itself, conversions with a master dark against
// the plain path on frames from which the dark was taken by hand, and reading a dark file.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "chart.hpp"
#include "apps/failures.hpp"
#include "convert/conversion.hpp"
#include "core/flat_field.hpp"
#include "io/dark_file.hpp"
#include "support.hpp"

#if !defined(_WIN32)
#include <sys/stat.h>
#endif

namespace zel {
namespace {

raw_frame view(const std::vector<std::uint8_t>& frame) {
    return raw_frame{frame.data(), raw_frame_bytes};
}

// max(0, raw - dark), one site at a time.
std::vector<std::uint8_t> taken_by_hand(const std::vector<std::uint8_t>& raw,
                                        const std::vector<std::uint8_t>& dark) {
    std::vector<std::uint8_t> out(raw_frame_bytes);
    for (std::size_t i = 0; i < raw_frame_bytes; ++i)
        out[i] = raw[i] > dark[i] ? raw[i] - dark[i] : 0;
    return out;
}

TEST(SubtractDark, TakesEveryPairOfBytesDownToZeroAtMost) {
    // Every (raw, dark) pair of bytes, at sites of every alignment.
    std::vector<std::uint8_t> raw(raw_frame_bytes), dark(raw_frame_bytes);
    for (std::size_t i = 0; i < raw_frame_bytes; ++i) {
        const std::size_t pair = (i * 7) % 65536;
        raw[i] = static_cast<std::uint8_t>(pair & 0xFFU);
        dark[i] = static_cast<std::uint8_t>(pair >> 8U);
    }
    std::vector<std::uint8_t> out(raw_frame_bytes, 0xA5);
    subtract_dark(view(raw), view(dark), std::span<std::uint8_t, raw_frame_bytes>{out});
    EXPECT_EQ(out, taken_by_hand(raw, dark));
}

// The scene's frame without any dark current, and the offset and hot sites of a sensor.
// Its whites held below 250, so that the sensor's offset on top of them does not clip.
std::vector<std::uint8_t> scene() {
    std::vector<std::uint8_t> frame =
        chart::mosaic(chart::apply_vignetting(chart::render_test_chart()));
    for (std::uint8_t& site : frame) site = std::min<std::uint8_t>(site, 249);
    return frame;
}

// A sensor's offset of 6 levels and 300 hot sites 150 levels up, where the scene is dark enough
// that scene + dark does not clip.
std::vector<std::uint8_t> offset_and_hot_sites() {
    const std::vector<std::uint8_t> clean = scene();
    std::vector<std::uint8_t> dark(raw_frame_bytes, 6);
    std::mt19937 generator(9);
    for (std::uint32_t n = 0; n < 300;) {
        const std::size_t site = generator() % raw_frame_bytes;
        if (clean[site] > 99 || dark[site] == 150) continue;
        dark[site] = 150;
        ++n;
    }
    return dark;
}

// The scene as the sensor gives it: scene + dark, limited to 255.
std::vector<std::uint8_t> with_dark(const std::vector<std::uint8_t>& frame,
                                    const std::vector<std::uint8_t>& dark) {
    std::vector<std::uint8_t> out(raw_frame_bytes);
    for (std::size_t i = 0; i < raw_frame_bytes; ++i) {
        out[i] = static_cast<std::uint8_t>(std::min(255, frame[i] + dark[i]));
    }
    return out;
}

std::vector<std::uint8_t> plain_png(const std::vector<std::uint8_t>& frame,
                                    const flat_field& gains) {
    const std::vector<std::uint8_t> rows = render_rgb_rows(view(frame), gains);
    return encode_png_in_memory(std::span<const std::uint8_t, rgb_rows_bytes>{rows}).bytes;
}

struct dark_case {
    const char* name;
    std::vector<std::uint8_t> (*frame)();
    std::vector<std::uint8_t> (*dark)();
    // The frame whose plain picture the conversion with the dark must give, when it is not
    // the frame with the dark taken by hand (which it must give in every case).
    std::vector<std::uint8_t> (*same_as)();
};

const dark_case dark_cases[] = {
    {"a dark above the frame gives black", [] { return test::random_frame(2); },
     [] { return std::vector<std::uint8_t>(raw_frame_bytes, 255); },
     [] { return std::vector<std::uint8_t>(raw_frame_bytes, 0); }},
    {"a dark above some sites clamps those to 0", [] { return test::random_frame(3); },
     [] { return test::random_frame(4); }, nullptr},
    {"a zero dark gives the picture without one", [] { return test::random_frame(5); },
     [] { return std::vector<std::uint8_t>(raw_frame_bytes, 0); },
     [] { return test::random_frame(5); }},
    {"a dark with hot sites removes them from a frame that has them",
     [] { return with_dark(scene(), offset_and_hot_sites()); }, offset_and_hot_sites, scene},
};

void PrintTo(const dark_case& c, std::ostream* out) {
    *out << c.name;
}

class DarkConversion : public ::testing::TestWithParam<dark_case> {};

TEST_P(DarkConversion, IsThePlainPictureOfTheFrameWithTheDarkTakenByHand) {
    const dark_case& c = GetParam();
    const std::vector<std::uint8_t> frame = c.frame();
    const std::vector<std::uint8_t> dark = c.dark();
    const std::vector<std::uint8_t> gain_bytes = chart::flat_field_for();
    const flat_field gains = decode_flat_field(
        std::span<const std::uint8_t, flat_field_bytes>{gain_bytes.data(), flat_field_bytes});
    const std::vector<std::uint8_t> expected = plain_png(taken_by_hand(frame, dark), gains);
    if (c.same_as != nullptr) {
        EXPECT_EQ(expected, plain_png(c.same_as(), gains));
    }
    for (const std::uint32_t threads : {1U, 3U}) {
        const conversion_result png = convert_in_memory(
            frame, std::span<const std::uint8_t>{gain_bytes}, threads, {view(dark)});
        ASSERT_EQ(png.failure, conversion_failure::none) << png.reason;
        EXPECT_EQ(png.bytes, expected) << threads << " threads";
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, DarkConversion, ::testing::ValuesIn(dark_cases),
                         [](const auto& info) {
                             std::string name;
                             for (const char ch : std::string(info.param.name))
                                 name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
                             return name;
                         });

struct dark_file_case {
    const char* name;
    std::function<void(const test::fs::path& path)> make;
    dark_file::state status;
    std::uint64_t size;  // for wrong_size
    const char* reason;  // for unreadable
};

void bytes_of_size(const test::fs::path& path, std::size_t size) {
    std::vector<std::uint8_t> bytes = test::random_frame(8);
    bytes.resize(size, 0x5A);
    test::write_file(path, bytes);
}

const dark_file_case dark_files[] = {
    {"a frame", [](const auto& p) { bytes_of_size(p, raw_frame_bytes); }, dark_file::state::read, 0,
     ""},
    {"empty", [](const auto& p) { bytes_of_size(p, 0); }, dark_file::state::wrong_size, 0, ""},
    {"a byte short", [](const auto& p) { bytes_of_size(p, raw_frame_bytes - 1); },
     dark_file::state::wrong_size, raw_frame_bytes - 1, ""},
    {"a byte long", [](const auto& p) { bytes_of_size(p, raw_frame_bytes + 1); },
     dark_file::state::wrong_size, raw_frame_bytes + 1, ""},
    {"a gain file", [](const auto& p) { bytes_of_size(p, flat_field_bytes); },
     dark_file::state::wrong_size, flat_field_bytes, ""},
    {"missing", [](const auto&) {}, dark_file::state::unreadable, 0, "No such file or directory"},
    {"a directory", [](const auto& p) { test::fs::create_directory(p); },
     dark_file::state::unreadable, 0, "not a regular file"},
#if !defined(_WIN32)
    // Opened without blocking, so that no writer is waited for.
    {"a FIFO", [](const auto& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
     dark_file::state::unreadable, 0, "not a regular file"},
#endif
};

TEST(DarkFile, IsReadWholeWhenItIsExactlyAFrame) {
    for (const dark_file_case& c : dark_files) {
        const test::temp_dir dir;
        const test::fs::path path = dir / "dark.raw";
        c.make(path);
        const dark_file dark = read_dark_file(test::utf8_of(path));
        EXPECT_EQ(dark.status, c.status) << c.name;
        if (c.status == dark_file::state::read) {
            const std::vector<std::uint8_t> expected = test::random_frame(8);
            EXPECT_TRUE(std::equal(expected.begin(), expected.end(), dark.frame().begin()))
                << c.name;
        } else if (c.status == dark_file::state::wrong_size) {
            EXPECT_EQ(dark.size, c.size) << c.name;
        } else {
            EXPECT_EQ(reason_of(dark.fault), c.reason) << c.name;
        }
    }
}

}  // namespace
}  // namespace zel
