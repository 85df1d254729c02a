// 16-bit pictures: the quantisation, exact for every value the channels reach and every gain, its
// relation to the 8-bit one, and whole conversions decoded and held to the formula.
#include <gtest/gtest.h>
#include <png.h>

#include <array>
#include <cmath>
#include <numeric>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "chart.hpp"
#include "convert/conversion.hpp"
#include "core/flat_field.hpp"
#include "demosaic/demosaic.hpp"
#include "mosaic_support.hpp"
#include "output/quantise.hpp"

namespace zel {
namespace {

// The formula in 64-bit integers: min(65535, value * 32768 * 256 / gain), 0 for a zero gain.
std::uint32_t exact_16(std::uint32_t value, std::uint32_t gain) {
    // A zero gain has to leave before the division below.
    if (gain == 0) return 0;
    // 32768 * 256 is 2 to the 23rd, hence the shift; 65535 shifted that far needs 39 bits, so
    // 32-bit arithmetic would overflow. The clip comes before the narrowing cast. For example, 100
    // at gain 0x4000 is 838860800 / 16384 = 51200.
    return static_cast<std::uint32_t>(
        std::min<std::uint64_t>(65535, (std::uint64_t{value} << 23U) / gain));
}

TEST(QuantiseChannel16, IsTheEightBitScaleTimes256) {
    struct quantise_case {
        std::uint16_t value, gain;
        std::uint16_t expected;
    };
    // Each row can be worked by hand as value * 8388608 / gain. At 0x4000 the factor is 512, so
    // 127 gives 65024 and 128 gives 65536, the first result to clip. A zero gain gives 0 even for
    // the largest value.
    const quantise_case cases[] = {
        {0, UNITY_GAIN, 0},
        {1, UNITY_GAIN, 256},
        {254, UNITY_GAIN, 65024},
        {255, UNITY_GAIN, 65280},  // 255 in the 8-bit picture, and still a level here
        {256, UNITY_GAIN, 65535},  // 65536 clips
        {65535, UNITY_GAIN, 65535},
        {100, 0x4000, 51200},
        {127, 0x4000, 65024},
        {128, 0x4000, 65535},
        {255, 0xFFFF, 32640},  // 32640.498...: truncated
        {1, 0xFFFF, 128},      // 128.0019...
        {255, 0x8001, 65278},  // 65278.0077...: the 8-bit picture's 254, and its fraction
        {65535, 1, 65535},
        {0, 1, 0},
        {1, 128, 65535},  // 65536 clips: value * 128 >= gain
        {1, 129, 65027},  // 65027.96...
        {0, 0, 0},
        {255, 0, 0},
        {65535, 0, 0},
    };
    for (const quantise_case& c : cases) {
        EXPECT_EQ(quantise_channel_16(c.value, c.gain), c.expected)
            << "value " << c.value << " gain " << c.gain;
    }
}

// Every value the conversion can quantise (below 1024, as the 8-bit test has it) with every
// gain, through the vectorised loop and its byte order; and wherever the 8-bit picture is below
// 255, the 16-bit value divided by 256 is the 8-bit one.
TEST(QuantiseChannel16, IsExactForEveryReachableValueAndEveryGain) {
    constexpr std::uint32_t values = 1024;
    std::vector<std::uint16_t> value_row(values);
    std::vector<std::uint16_t> gain_row(values);
    std::vector<std::uint8_t> out(2 * values);
    std::vector<std::uint8_t> out_8(values);
    // Each position holds its own index, so v below is both the place in the row and the value
    // quantised there.
    std::iota(value_row.begin(), value_row.end(), std::uint16_t{0});
    // Failures are counted and reported once after the loops, since 1024 values by 65536 gains
    // make some 67 million checks. The first failing gain is kept to give a place to start.
    std::uint64_t wrong = 0, unrelated = 0;
    std::uint32_t first_wrong_gain = 0, first_unrelated_gain = 0;
    // The counter is wider than a gain: a 16-bit one would wrap to 0 after 0xFFFF and the loop
    // would not end.
    for (std::uint32_t gain = 0; gain <= 0xFFFF; ++gain) {
        std::fill(gain_row.begin(), gain_row.end(), static_cast<std::uint16_t>(gain));
        quantise_channels_16(value_row.data(), gain_row.data(), out.data(), values);
        quantise_channels(value_row.data(), gain_row.data(), out_8.data(), values);
        std::uint32_t bad = 0, apart = 0;
        for (std::uint32_t v = 0; v < values; ++v) {
            // The samples are stored high byte first, as PNG wants them.
            const std::uint32_t q = (std::uint32_t{out[2 * v]} << 8U) | out[2 * v + 1];
            bad += q == exact_16(v, gain) ? 0 : 1;
            // An 8-bit 255 may be a clipped value, so there the 16-bit one need only reach 65280,
            // and a zero gain is exempt because its 16-bit value is 0. Below 255 the high byte
            // must match exactly: 255 at gain 0x8001 gives 65278, whose high byte is 254.
            apart += out_8[v] == 255 ? (q >= 65280 || gain == 0 ? 0 : 1) : (q >> 8U != out_8[v]);
        }
        // This has to run before the totals are added to, because a total of zero is what marks
        // the first failing gain.
        if (bad != 0 && wrong == 0) first_wrong_gain = gain;
        if (apart != 0 && unrelated == 0) first_unrelated_gain = gain;
        wrong += bad;
        unrelated += apart;
    }
    EXPECT_EQ(wrong, 0U) << "first wrong at gain " << first_wrong_gain;
    EXPECT_EQ(unrelated, 0U) << "first unlike the 8-bit value at gain " << first_unrelated_gain;
}

// Every one of the 2^32 pairs, on a few threads (a few seconds); an unoptimised build, where that
// takes minutes, looks at every value with a spread of gains.
TEST(QuantiseChannel16, IsExactOverTheWholeSixteenBitRange) {
#if defined(__OPTIMIZE__)
    constexpr std::uint32_t spread = 1;
#else
    constexpr std::uint32_t spread = 251;
#endif
    constexpr std::uint32_t threads = 8;
    std::array<std::uint64_t, threads> wrong{};
    std::array<std::uint32_t, threads> first_gain{};
    {
        std::vector<std::jthread> workers;
        for (std::uint32_t t = 0; t < threads; ++t) {
            workers.emplace_back([&, t] {
                for (std::uint32_t gain = t; gain <= 0xFFFF;
                     gain += gain < 300 || gain > 0xFF00 ? threads : threads * spread) {
                    for (std::uint32_t value = 0; value <= 0xFFFF; ++value) {
                        const bool bad = quantise_channel_16(static_cast<std::uint16_t>(value),
                                                             static_cast<std::uint16_t>(gain)) !=
                                         exact_16(value, gain);
                        if (bad && wrong[t]++ == 0) first_gain[t] = gain;
                    }
                }
            });
        }
    }
    for (std::uint32_t t = 0; t < threads; ++t)
        EXPECT_EQ(wrong[t], 0U) << "first wrong at gain " << first_gain[t];
}

// What a decoded picture is judged by. The samples stay empty when decoding fails early or the
// header does not describe a 16-bit frame of the expected size, so check their count before
// indexing them.
struct decoded_16 {
    int bit_depth = 0, colour_type = 0, interlace = 0;
    std::vector<std::string> chunk_types;
    std::vector<std::uint16_t> samples;  // rows of red, green, blue
};

// The read position that libpng hands back to the callback. It borrows the bytes, which must
// outlive the decoding.
struct memory_reader {
    const std::vector<std::uint8_t>* bytes;
    std::size_t at;
};

// libpng expects exactly the length it asks for. On a short input png_error does not return: it
// jumps to the setjmp in decode_16, so the copy below is never reached.
void read_from_memory(png_structp png, png_bytep out, png_size_t length) {
    auto* reader = static_cast<memory_reader*>(png_get_io_ptr(png));
    if (reader->at + length > reader->bytes->size()) png_error(png, "truncated");
    std::copy_n(reader->bytes->data() + reader->at, length, out);
    reader->at += length;
}

// Decodes with libpng's own reader and no transformation, so that 16-bit samples stay as they
// are stored (libpng's simplified reader gives 8 bits, or linear light).
decoded_16 decode_16(const std::vector<std::uint8_t>& bytes) {
    decoded_16 png;
    // Lists the chunk types straight from the bytes, starting after the 8-byte signature. A chunk
    // is 4 bytes of length, 4 of type, the data and 4 of checksum, hence 12 + length: IHDR with
    // its 13 data bytes starts at 8 and the next chunk at 33. The loop condition keeps the length
    // and type within the input.
    for (std::size_t at = 8; at + 8 <= bytes.size();) {
        const std::size_t length = (std::size_t{bytes[at]} << 24U) | (bytes[at + 1] << 16U) |
                                   (bytes[at + 2] << 8U) | bytes[at + 3];
        png.chunk_types.emplace_back(reinterpret_cast<const char*>(&bytes[at + 4]), 4);
        at += 12 + length;
    }
    png_structp read = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(read);
    memory_reader reader{&bytes, 0};
    // Allocated before setjmp, because a jump out of libpng does not run the destructors of
    // objects made after it.
    std::vector<std::uint8_t> rows(rows_bytes_of(sample_depth::sixteen));
    // Zero on the first pass; a libpng error comes back here with a nonzero value. The chunk types
    // found above are still returned.
    if (setjmp(png_jmpbuf(read))) {
        png_destroy_read_struct(&read, &info, nullptr);
        ADD_FAILURE() << "libpng could not decode the picture";
        return png;
    }
    png_set_read_fn(read, &reader, read_from_memory);
    png_read_info(read, info);
    png.bit_depth = png_get_bit_depth(read, info);
    png.colour_type = png_get_color_type(read, info);
    png.interlace = png_get_interlace_type(read, info);
    const std::size_t row_bytes = png_get_rowbytes(read, info);
    // Checked before any row is read: png_read_row writes row_bytes bytes each time, and the
    // buffer is sized for one 16-bit frame only.
    if (png.bit_depth == 16 && row_bytes == row_bytes_of(sample_depth::sixteen) &&
        png_get_image_height(read, info) == frame_height) {
        for (std::uint32_t r = 0; r < frame_height; ++r)
            png_read_row(read, rows.data() + r * row_bytes, nullptr);
        // Reads on to IEND, so that damage after the last row is reported too.
        png_read_end(read, nullptr);
        png.samples.resize(rows.size() / 2);
        for (std::size_t i = 0; i < png.samples.size(); ++i) {
            png.samples[i] = static_cast<std::uint16_t>((rows[2 * i] << 8U) | rows[2 * i + 1]);
        }
    }
    png_destroy_read_struct(&read, &info, nullptr);
    return png;
}

// Smooth shading, edges and fine texture with a little noise, vignetted: closer to a scene than
// the chart's flat patches or a random frame.
std::vector<std::uint8_t> natural_like_frame() {
    // The fixed seed repeats the noise from run to run. It is drawn once per channel in loop
    // order, so reordering the loops changes the picture.
    std::mt19937 generator(21);
    std::normal_distribution<double> noise(0.0, 2.0);
    chart::rgb_image image;
    for (std::uint32_t row = 0; row < frame_height; ++row) {
        for (std::uint32_t col = 0; col < frame_width; ++col) {
            const double x = col / 640.0, y = row / 480.0;
            // Stays between 0.2 and 0.9, which keeps the shading away from both black and
            // clipping.
            const double light = 0.55 + 0.35 * std::sin(6.0 * x + 2.0 * y) * std::cos(3.0 * y);
            // The texture swings by 12 levels where x is above 0.5 and by 2.4 elsewhere.
            const double texture = 12.0 * std::sin(0.9 * col + 0.4 * row) * (x > 0.5 ? 1 : 0.2);
            const bool leaf = std::hypot(x - 0.3, y - 0.6) < 0.18;
            const std::array<double, 3> tint =
                leaf ? std::array{0.45, 0.85, 0.35} : std::array{0.95, 0.8, 0.6};
            for (std::uint32_t k = 0; k < colour_count; ++k) {
                // The noise has no bound, so the level is clamped before the cast, which would
                // otherwise wrap a negative value to a bright one.
                const double level = 235.0 * light * tint[k] + texture + noise(generator);
                image.at(row, col)[k] =
                    static_cast<std::uint8_t>(std::clamp(std::lround(level), 0L, 255L));
            }
        }
    }
    return chart::mosaic(chart::apply_vignetting(image));
}

// The span has a fixed extent, so the vector must hold exactly flat_field_bytes bytes.
flat_field gains_of_bytes(const std::vector<std::uint8_t>& bytes) {
    return decode_flat_field(
        std::span<const std::uint8_t, flat_field_bytes>{bytes.data(), bytes.size()});
}

// Holds functions rather than data, so a frame is rendered only when its test runs.
struct picture_case {
    const char* name;
    std::vector<std::uint8_t> (*frame)();
    flat_field (*gains)();
};

// Two pictures use the chart's own flat field and two use seeded random gains, so the formula is
// also tried with gains that have nothing to do with the picture.
const picture_case pictures[] = {
    {"vignetted_chart",
     [] { return chart::mosaic(chart::apply_vignetting(chart::render_test_chart())); },
     [] { return gains_of_bytes(chart::flat_field_for()); }},
    {"natural_like", natural_like_frame, [] { return gains_of_bytes(chart::flat_field_for()); }},
    {"natural_like_random_gains", natural_like_frame, [] { return test::random_gains(3); }},
    {"random_frame", [] { return test::random_frame(4); }, [] { return test::random_gains(5); }},
};

class SixteenBitPicture : public ::testing::TestWithParam<picture_case> {};

// The plane of the plain path, held to the formula sample by sample; the 8-bit picture of the
// same conversion is today's, and the two agree as the scales say.
TEST_P(SixteenBitPicture, HoldsTheFormulaAndAgreesWithTheEightBitPicture) {
    const std::vector<std::uint8_t> frame = GetParam().frame();
    const flat_field gains = GetParam().gains();
    // The conversion takes the bytes of a gain file, while the checks below need the gains
    // themselves; encoding one from the other keeps them the same.
    const std::vector<std::uint8_t> gain_bytes = encode_flat_field(gains);
    const std::span<const std::uint8_t> gain_file{gain_bytes};

    // The reference is made once, outside the loop, so both thread counts are held to the same
    // plane.
    image_plane plane = test::plane_of(frame);
    demosaic_ahd(plane);
    for (const std::uint32_t threads : {1U, 3U}) {
        const conversion_result png =
            convert_in_memory(frame, gain_file, threads, {std::nullopt, sample_depth::sixteen});
        ASSERT_EQ(png.failure, conversion_failure::none) << png.reason;
        const decoded_16 picture = decode_16(png.bytes);
        EXPECT_EQ(picture.bit_depth, 16);
        // Type 2 is plain RGB, with neither palette nor alpha.
        EXPECT_EQ(picture.colour_type, 2);
        EXPECT_EQ(picture.interlace, 0);
        // Only these three chunk types may appear, so an added gamma or text chunk fails here.
        for (const std::string& type : picture.chunk_types) {
            EXPECT_TRUE(type == "IHDR" || type == "IDAT" || type == "IEND") << type;
        }
        // Guards the indexing below, as a picture that could not be decoded has no samples.
        ASSERT_EQ(picture.samples.size(), flat_field_gains);

        const conversion_result png_8 = convert_in_memory(frame, gain_file, threads);
        ASSERT_EQ(png_8.failure, conversion_failure::none);
        // The 8-bit rows are rendered and encoded separately, so the default depth must match them
        // byte for byte, not merely in its pixels.
        const std::vector<std::uint8_t> rows =
            render_rgb_rows(raw_frame{frame.data(), raw_frame_bytes}, gains);
        EXPECT_EQ(png_8.bytes,
                  encode_png_in_memory(std::span<const std::uint8_t, rgb_rows_bytes>{rows}).bytes);

        std::size_t wrong = 0, unrelated = 0, fractions = 0;
        for (std::size_t i = 0; i < flat_field_gains; ++i) {
            // Samples run channel by channel within a pixel: with three channels, sample 7 is
            // channel 1 of cell 2.
            const std::uint32_t v = plane.cells[i / colour_count][i % colour_count];
            const std::uint32_t q = picture.samples[i];
            wrong += q == exact_16(v, gains[i]) ? 0 : 1;
            // The same relation as in the row test: equal high bytes below 255, and at 255 at
            // least 65280 unless the gain is zero.
            unrelated += rows[i] < 255 ? (q >> 8U != rows[i]) : (q < 65280 && gains[i] != 0);
            // A nonzero low byte is a part of a level that 8 bits cannot hold. Unity gain leaves
            // none, as 254 becomes 65024, which is 254 * 256.
            fractions += (q & 0xFFU) != 0 ? 1 : 0;
        }
        EXPECT_EQ(wrong, 0U) << threads << " threads";
        EXPECT_EQ(unrelated, 0U) << threads << " threads";
        // What the 16 bits are for: the flat-field division leaves fractions of a level.
        EXPECT_GT(fractions, flat_field_gains / 2);
    }
}

// The names become part of the test names, so they must be unique and use only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Frames, SixteenBitPicture, ::testing::ValuesIn(pictures),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zel
