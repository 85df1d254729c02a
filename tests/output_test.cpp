/*
 * Checks how 16-bit channel values and their gains become bytes, how the gains are decoded, how
 * RGB rows are put together and how those rows end up in a PNG file. The quantiser is held to
 * value * 32768 / gain, cut to a whole number and capped at 255, with 0 for a zero gain. It is
 * compared in turn with a hand-made table, a floating-point quotient, integer inequalities and a
 * second implementation, so that no single way of computing the answer is relied on. The tests
 * share no variables and may run in any order.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <numeric>
#include <vector>

#include "apps/failures.hpp"
#include "core/flat_field.hpp"
#include "output/png_writer.hpp"
#include "output/quantise.hpp"
#include "support.hpp"

namespace zel {
namespace {

TEST(QuantiseChannel, DividesByTheGainTruncatesAndClamps) {
    struct quantise_case {
        std::uint16_t value, gain;
        std::uint8_t expected;
    };
    // The rows sit at the edges of the rule. 128 at gain 0x4000 is 128 * 32768 / 16384 = 256 and
    // clamps to 255; 255 at 0xFFFF is about 127.5 and truncates to 127; 255 at 0x8001 is just
    // below 255 and must give 254. A zero gain gives 0 even for 65535, rather than saturating.
    const quantise_case cases[] = {
        {0, UNITY_GAIN, 0},
        {254, UNITY_GAIN, 254},
        {255, UNITY_GAIN, 255},
        {300, UNITY_GAIN, 255},
        {65535, UNITY_GAIN, 255},
        {100, 0x4000, 200},
        {127, 0x4000, 254},
        {128, 0x4000, 255},
        {255, 0xFFFF, 127},
        {2, 0xFFFF, 1},
        {1, 0xFFFF, 0},
        {255, 0x8001, 254},
        {65535, 1, 255},
        {0, 0, 0},
        {255, 0, 0},
        {65535, 0, 0},
    };
    for (const quantise_case& c : cases) {
        EXPECT_EQ(quantise_channel(c.value, c.gain), c.expected)
            << "value " << c.value << " gain " << c.gain;
    }
}

TEST(QuantiseChannel, MatchesTheDoublePrecisionQuotientEverywhere) {
    // Starts at 1 because the quotient below divides by the gain. Both counters are 32 bits wide:
    // a 16-bit one could never exceed 0xFFFF, and the loop would not end.
    for (std::uint32_t gain = 1; gain <= 0xFFFF; gain += 97) {
        for (std::uint32_t value = 0; value <= 0xFFFF; value += 89) {
            // The product is below 2^31 and therefore exact in a double. A quotient that is not
            // whole lies at least 1/65535 from the nearest integer, far more than a double's
            // rounding error, so truncation cannot land on the wrong side.
            const double q = static_cast<double>(value) * 32768.0 / gain;
            const auto expected = static_cast<std::uint8_t>(q >= 255.0 ? 255 : static_cast<int>(q));
            ASSERT_EQ(quantise_channel(value, gain), expected) << value << " / " << gain;
        }
    }
}

// Every value the conversion can quantise with every gain, through the vectorised loop: the
// channels of 8-bit frames stay below 1024 (the demosaic's estimates reach at most twice the
// largest sample, and a test of the demosaic keeps them there). Checked without a division: q
// is right when q * gain <= value * 32768 < (q + 1) * gain, or q is 255 and 255 * gain fits.
TEST(QuantiseChannel, IsExactForEveryReachableValueAndEveryGain) {
    constexpr std::uint32_t values = 1024;
    std::vector<std::uint16_t> value_row(values);
    std::vector<std::uint16_t> gain_row(values);
    std::vector<std::uint8_t> out(values);
    std::iota(value_row.begin(), value_row.end(), std::uint16_t{0});
    // Mistakes are counted and reported once at the end, since the loops make 65536 * 1024 =
    // 67108864 checks.
    std::uint64_t wrong = 0;
    std::uint32_t first_wrong_gain = 0;
    for (std::uint32_t gain = 0; gain <= 0xFFFF; ++gain) {
        std::fill(gain_row.begin(), gain_row.end(), static_cast<std::uint16_t>(gain));
        quantise_channels(value_row.data(), gain_row.data(), out.data(), values);
        std::uint32_t bad = 0;
        for (std::uint32_t v = 0; v < values; ++v) {
            const std::uint32_t q = out[v];
            // With v = 100 and gain 0x4000, scaled is 3276800 and q must be 200: 200 * 16384 =
            // 3276800 still fits, while 201 * 16384 = 3293184 is too much. scaled stays below 2^25
            // and the products with gain below 2^24, so 32 bits are enough.
            const std::uint32_t scaled = v << 15U;
            const bool right = gain == 0  ? q == 0
                               : q == 255 ? 255 * gain <= scaled
                                          : q * gain <= scaled && scaled < (q + 1) * gain;
            bad += right ? 0 : 1;
        }
        // Has to run before the addition below: wrong is still 0 only at the first gain that
        // fails, so later failures do not replace it.
        if (bad != 0 && wrong == 0) first_wrong_gain = gain;
        wrong += bad;
    }
    EXPECT_EQ(wrong, 0U) << "first wrong at gain " << first_wrong_gain;
}

// The AVX2 kernel, which the conversion takes where the processor has it, against the compiler's
// loop: every reachable value with every gain, and every 16-bit value with gains spread over
// the range; counts that leave a remainder for the scalar tail.
TEST(QuantiseChannel, TheMachinesKernelMatchesThePlainLoop) {
    // Gives a whole row the same gain and compares the complete outputs, so a single differing
    // byte makes the result false. The caller does the asserting, which stops the test with the
    // gain in the message.
    const auto compare = [](const std::vector<std::uint16_t>& values, std::uint32_t gain) {
        const std::vector<std::uint16_t> gains(values.size(), static_cast<std::uint16_t>(gain));
        std::vector<std::uint8_t> fast(values.size());
        std::vector<std::uint8_t> plain(values.size());
        quantise_channels(values.data(), gains.data(), fast.data(), values.size());
        quantise_channels_plain(values.data(), gains.data(), plain.data(), values.size());
        return fast == plain;
    };
    // 1023 is 63 * 16 + 15, so there is a remainder whether a vector holds 8, 16 or 32 elements.
    std::vector<std::uint16_t> reachable(1023);
    std::iota(reachable.begin(), reachable.end(), std::uint16_t{0});
    for (std::uint32_t gain = 0; gain <= 0xFFFF; ++gain) {
        ASSERT_TRUE(compare(reachable, gain)) << "gain " << gain;
    }
    // Holds 3 to 65535. Leaving out the three smallest values makes the length 65533 = 4095 * 16 +
    // 13, which again leaves a tail, and keeps the top of the range.
    std::vector<std::uint16_t> every(0x10000 - 3);
    std::iota(every.begin(), every.end(), std::uint16_t{3});
    // Takes gains 0 to 300 one by one, then steps of 251 up to 65309, then single steps to 65535.
    // That makes 786 passes over the long row instead of 65536.
    for (std::uint32_t gain = 0; gain <= 0xFFFF;
         gain = gain < 300 || gain > 0xFF00 ? gain + 1 : gain + 251) {
        ASSERT_TRUE(compare(every, gain)) << "gain " << gain;
    }
}

TEST(QuantiseChannel, IsExactOverTheWholeSixteenBitRange) {
    // Every value, with gains spread over the range and those at its ends.
    for (std::uint32_t gain = 0; gain <= 0xFFFF;
         gain = gain < 300 || gain > 0xFF00 ? gain + 1 : gain + 251) {
        for (std::uint32_t value = 0; value <= 0xFFFF; ++value) {
            // The shift gives at most 65535 * 32768 = 2147450880, which fits an unsigned 32-bit
            // integer. Zero is handled first because dividing by it is undefined.
            const std::uint32_t expected =
                gain == 0 ? 0 : std::min<std::uint32_t>(255, (value << 15U) / gain);
            ASSERT_EQ(quantise_channel(static_cast<std::uint16_t>(value),
                                       static_cast<std::uint16_t>(gain)),
                      expected)
                << value << " / " << gain;
        }
    }
}

TEST(FlatField, DecodesLittleEndianGainsInPixelChannelOrder) {
    // Each gain takes two bytes, low byte first, so 0x34, 0x12 make 0x1234. The bytes not set here
    // stay zero, and gains[1], the first pixel's green, shows that its neighbours do not spill
    // into it.
    std::vector<std::uint8_t> bytes(flat_field_bytes, 0);
    bytes[0] = 0x34;  // pixel (0, 0) red
    bytes[1] = 0x12;
    bytes[4] = 0xFF;  // pixel (0, 0) blue
    bytes[5] = 0x80;
    // Low byte 1 and high byte 0 decode to 1, where the opposite order would give 256. Using the
    // final gain also shows that decoding reaches the end of the data.
    const std::size_t last = flat_field_bytes - 2;  // pixel (479, 639) blue
    bytes[last] = 0x01;
    bytes[last + 1] = 0x00;
    const flat_field gains =
        decode_flat_field(std::span<const std::uint8_t, flat_field_bytes>{bytes});
    EXPECT_EQ(gains[0], 0x1234);
    EXPECT_EQ(gains[1], 0);
    EXPECT_EQ(gains[2], 0x80FF);
    EXPECT_EQ(gains[flat_field_gains - 1], 1);
}

TEST(OutputRows, QuantiseEachCellWithItsOwnGains) {
    image_plane plane;
    // The rows are expected to hold only the first three numbers of a cell. At unity gain 999
    // would clamp to 255, so it would stand out if it were taken for one of the checked colours.
    plane.at(0, 0) = {10, 20, 30, 999};
    plane.at(1, 2) = {200, 100, 50, 999};
    flat_field gains = unity_flat_field();
    // Gains run three to a pixel, row after row, so this index is (640 + 2) * 3 = 1926.
    const std::size_t at_1_2 = (1 * frame_width + 2) * colour_count;
    gains[at_1_2 + 0] = 0x4000;  // doubles red
    gains[at_1_2 + 2] = 0;       // blanks blue
    std::vector<std::uint8_t> rows(rgb_rows_bytes);
    build_output_rows(plane, gains, std::span<std::uint8_t, rgb_rows_bytes>{rows});
    EXPECT_EQ(rows[0], 10);
    EXPECT_EQ(rows[1], 20);
    EXPECT_EQ(rows[2], 30);
    // Bytes are laid out like the gains, one per channel, so this is 1926 again. Red is 200 * 2 =
    // 400 and clamps to 255, green keeps 100 under the unity gain left in place, and blue's zero
    // gain gives 0.
    const std::size_t byte = 1 * rgb_row_bytes + 2 * colour_count;
    EXPECT_EQ(rows[byte + 0], 255);
    EXPECT_EQ(rows[byte + 1], 100);
    EXPECT_EQ(rows[byte + 2], 0);
}

// Whole vectors, a remainder and a pixel alone: each pixel's three channels in order, nothing
// written past the last.
TEST(OutputRows, InterleaveThreeChannelRowsPixelByPixel) {
    for (const std::size_t count :
         {std::size_t{0}, std::size_t{1}, std::size_t{17}, std::size_t{250}}) {
        std::vector<std::uint16_t> planes(3 * count);
        // Numbering from 1 keeps 0 out of the source, so the spare zero at the end of out changes
        // if a channel value is written over it. With 17 pixels, out[7] is the second channel of
        // pixel 2 and must equal planes[19], which is 20. With 0 pixels the spare element is all
        // there is.
        std::iota(planes.begin(), planes.end(), std::uint16_t{1});
        std::vector<std::uint16_t> out(3 * count + 1, 0);
        interleave_channels(planes.data(), planes.data() + count, planes.data() + 2 * count, count,
                            out.data());
        for (std::size_t i = 0; i < count; ++i) {
            for (std::size_t k = 0; k < 3; ++k) {
                ASSERT_EQ(out[3 * i + k], planes[k * count + i]) << count << " pixels, pixel " << i;
            }
        }
        EXPECT_EQ(out.back(), 0) << count << " pixels";
    }
}

TEST(PngWriter, WritesA640By480RgbPngWithNoAncillaryChunk) {
    std::vector<std::uint8_t> rows(rgb_rows_bytes);
    // The count wraps from 255 to 0, so the bytes repeat every 256; the one changed below breaks
    // that pattern.
    std::iota(rows.begin(), rows.end(), std::uint8_t{0});
    rows[5] = 0xAB;

    // A file rather than open_memstream, which Windows lacks.
    const test::temp_dir dir;
    std::FILE* stream = std::fopen(test::utf8_of(dir / "out.png").c_str(), "wb");
    ASSERT_NE(stream, nullptr);
    const png_result result =
        write_rgb_png(stream, std::span<const std::uint8_t, rgb_rows_bytes>{rows});
    // Closing writes out what stdio still buffers, so it must precede reading the file back. It
    // also precedes the assertion, which would otherwise leave the test with the stream open.
    std::fclose(stream);
    const std::vector<std::uint8_t> bytes = test::read_file(dir / "out.png");

    ASSERT_EQ(result.failure, conversion_failure::none) << result.reason;
    const test::decoded_png png = test::decode_png(bytes);
    EXPECT_EQ(png.width, frame_width);
    EXPECT_EQ(png.height, frame_height);
    EXPECT_EQ(png.bit_depth, 8);
    EXPECT_EQ(png.colour_type, 2);
    EXPECT_EQ(png.interlace, 0);
    for (const std::string& type : png.chunk_types) {
        EXPECT_TRUE(type == "IHDR" || type == "IDAT" || type == "IEND") << type;
    }
    EXPECT_EQ(png.rgb, rows);
}

TEST(PngWriter, ReportsAFailedWriteInsteadOfAborting) {
    // On Linux this device opens normally and then fails writes with ENOSPC, which gives a full
    // disk without filling one.
    std::FILE* full = std::fopen("/dev/full", "wb");
    if (full == nullptr) GTEST_SKIP() << "no /dev/full on this system";
    std::setvbuf(full, nullptr, _IONBF, 0);  // make the first write fail, not the final flush
    const std::vector<std::uint8_t> rows(rgb_rows_bytes, 7);
    const png_result result =
        write_rgb_png(full, std::span<const std::uint8_t, rgb_rows_bytes>{rows});
    std::fclose(full);
    EXPECT_EQ(result.failure, conversion_failure::png_library);
    // fclose has run by now and may have changed errno, so the text has to come from the error
    // kept in the result.
    EXPECT_EQ(error_text(result.error), "No space left on device");
}

}  // namespace
}  // namespace zel
