// Master darks and dark-subtracted flats, in memory: the medians, the bands the frames are read
// in, and the subtraction.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <vector>

#include "calibration/flat_calibration.hpp"
#include "calibration/master_dark.hpp"
#include "chart.hpp"
#include "core/frame.hpp"
#include "support.hpp"

namespace zel {
namespace {

using frame_bytes = std::vector<std::uint8_t>;

TEST(MasterDark, TakesTheMedianRoundingTheMeanOfTheMiddleTwoHalfUp) {
    struct median_case {
        std::vector<std::uint8_t> values;
        std::uint8_t median;
    };
    // The inputs are unsorted and cover both parities. {10, 0, 3, 200} sorts to 0, 3, 10, 200, so
    // the middle two give (3 + 10 + 1) / 2 = 7. The pairs near 255 need a sum wider than eight
    // bits: 254 + 255 + 1 = 510, halved to 255.
    const median_case cases[] = {
        {{7}, 7},
        {{9, 3, 5}, 5},
        {{255, 0, 254}, 254},
        {{4, 5}, 5},  // 4.5 rounds up
        {{4, 6}, 5},
        {{254, 255}, 255},
        {{0, 1}, 1},
        {{10, 0, 3, 200}, 7},  // 6.5 rounds up
        {{255, 255, 255, 255}, 255},
        {{1, 1, 2, 2, 200, 0}, 2},  // 1.5
    };
    for (const median_case& c : cases) {
        // The call gets a copy, so a failure prints the case's values in their listed order
        // whatever the call does to its argument.
        std::vector<std::uint8_t> values = c.values;
        EXPECT_EQ(median_level(values), c.median) << testing::PrintToString(c.values);
    }
}

// Frames whose site i holds a value that depends on the frame and the site, so that a band read
// from the wrong rows or the wrong frame shows.
std::vector<frame_bytes> dark_frames(std::size_t count) {
    std::vector<frame_bytes> frames(count, frame_bytes(raw_frame_bytes));
    for (std::size_t f = 0; f < count; ++f) {
        // The last term makes the difference between frames change with the row. Modulo 23, frame
        // 1 is 8 above frame 0 in row 0 (31 % 23) and 9 above it in row 1, so a band taken from
        // another row does not match by a constant offset.
        for (std::size_t i = 0; i < raw_frame_bytes; ++i)
            frames[f][i] = static_cast<std::uint8_t>((i * 7 + f * 31 + (i / frame_width) * f) % 23);
    }
    return frames;
}

// The reader keeps a reference to `frames`, which must outlive it. `calls` may be null; otherwise
// it counts each call, refused ones included. It is a plain integer, so calls that share it must
// not overlap.
frame_rows_reader reader_of(const std::vector<frame_bytes>& frames, std::size_t* calls = nullptr) {
    return [&frames, calls](std::size_t f, std::uint32_t first, std::span<std::uint8_t> out) {
        if (calls != nullptr) ++*calls;
        // `first` is a row, not a byte offset; it is widened before the multiplication.
        const std::size_t at = std::size_t{first} * frame_width;
        // A request must be whole rows that end within the frame. A caller that asks past the last
        // row gets false, which makes its run fail rather than read beyond the vector.
        if (out.size() % frame_width != 0 || at + out.size() > raw_frame_bytes) return false;
        std::copy_n(frames[f].begin() + static_cast<std::ptrdiff_t>(at), out.size(), out.begin());
        return true;
    };
}

// Bands of one row, of a few, and the whole frame give the same master: each site's median.
TEST(MasterDark, IsEachSitesMedianInBandsOfAnyHeight) {
    // One and five frames have a single middle value; two and six need the mean of two.
    for (const std::size_t count : {1U, 2U, 5U, 6U}) {
        const std::vector<frame_bytes> frames = dark_frames(count);
        frame_bytes expected(raw_frame_bytes);
        for (std::size_t i = 0; i < raw_frame_bytes; ++i) {
            std::vector<std::uint8_t> values;
            for (const frame_bytes& frame : frames) values.push_back(frame[i]);
            std::sort(values.begin(), values.end());
            // For six frames m is 3, and the middle two are values[2] and values[3]. m - 1 is
            // evaluated for even counts alone, where m is at least 1, so it cannot wrap. The sum
            // is done in int and narrowed after the division.
            const std::size_t m = count / 2;
            expected[i] = count % 2 == 1
                              ? values[m]
                              : static_cast<std::uint8_t>((values[m - 1] + values[m] + 1) / 2);
        }
        // One byte is less than a row and still gives bands of one row, the second size holds
        // exactly seven rows of every frame, and 32 MiB holds these few frames whole.
        for (const std::size_t band_bytes :
             {std::size_t{1}, count * frame_width * 7, std::size_t{32} << 20U}) {
            for (const std::uint32_t threads : {1U, 4U}) {
                std::size_t calls = 0;
                const std::optional<master_dark> dark =
                    make_master_dark(count, reader_of(frames, &calls),
                                     {.band_bytes = band_bytes, .threads = threads});
                ASSERT_TRUE(dark.has_value());
                EXPECT_TRUE(dark->sites == expected) << count << " frames, " << band_bytes;
                const std::uint32_t rows = dark_band_rows(count, band_bytes);
                // Each band costs one read per frame, whatever the thread count. The division
                // rounds up to count a last band that is shorter than the others.
                EXPECT_EQ(calls, count * ((frame_height + rows - 1) / rows)) << "reads a band";
                EXPECT_EQ(dark->summary.frames, count);
            }
        }
    }
}

TEST(MasterDark, HoldsABandOfRowsOfEveryFrameWithinItsShare) {
    // The share is divided among the frames, then cut to whole rows. For 100 frames it would hold
    // more rows than a frame has, so the height caps it; for 1000 it is 33554 bytes a frame,
    // enough for 52 rows.
    EXPECT_EQ(dark_band_rows(100, std::size_t{32} << 20U), frame_height);
    EXPECT_EQ(dark_band_rows(1000, std::size_t{32} << 20U), 52U);
    EXPECT_EQ(dark_band_rows(100000, std::size_t{32} << 20U), 1U);  // never fewer than one row
}

TEST(MasterDark, StopsAtAFrameThatCannotBeRead) {
    const std::vector<frame_bytes> frames = dark_frames(3);
    std::size_t calls = 0;
    const frame_rows_reader failing = [&](std::size_t f, std::uint32_t first,
                                          std::span<std::uint8_t> out) {
        ++calls;
        // Frame 2 can be read in the first band and fails in later ones, so the failure comes
        // after some work has succeeded.
        return !(f == 2 && first > 0) && reader_of(frames)(f, first, out);
    };
    // The share gives bands of 100 rows. The first band takes three reads; the second, from row
    // 100, reads frames 0 and 1 and fails at frame 2, the sixth call.
    EXPECT_FALSE(make_master_dark(3, failing, {.band_bytes = 3 * frame_width * 100}).has_value());
    EXPECT_EQ(calls, 6U) << "no read after the failed one";
}

TEST(MasterDark, SummarisesMeanMaximumAndHotSites) {
    frame_bytes sites(raw_frame_bytes, 6);
    // 300 sites 150 levels up; mean 6 + 300 * 150 / 307200 = 6.146..., hot above 14.146.
    for (std::size_t i = 0; i < 300; ++i) sites[i * 1000] = 156;
    // Neither 5 nor 6 is a multiple of 1000, so these two sites add to the 300 set above. They
    // raise the sum by 8 and 9, the extra terms in the expected mean, and move the threshold only
    // to about 14.1465.
    sites[5] = 14;  // not hot: 14 is below the threshold
    sites[6] = 15;  // hot
    const dark_summary summary =
        summarise_dark(std::span<const std::uint8_t, raw_frame_bytes>{sites}, 7);
    EXPECT_EQ(summary.frames, 7U);
    EXPECT_NEAR(summary.mean, 6.0 + (300.0 * 150 + 8 + 9) / raw_frame_bytes, 1e-12);
    EXPECT_EQ(summary.max, 156);
    EXPECT_EQ(summary.hot_sites, 301U);
}

// At a mean of exactly 6, a site at 14 is at the threshold, not above it: not hot.
TEST(MasterDark, ASiteAtTheThresholdIsNotHot) {
    frame_bytes sites(raw_frame_bytes, 6);
    sites[0] = 14;
    // Eight sites one level down cancel the one that is eight up, so the sum stays 6 * 307200 and
    // the mean is exactly 6, which the exact comparison below relies on.
    for (std::size_t i = 1; i <= 8; ++i) sites[i * 97] = 5;
    const dark_summary summary =
        summarise_dark(std::span<const std::uint8_t, raw_frame_bytes>{sites}, 1);
    EXPECT_EQ(summary.mean, 6.0);
    EXPECT_EQ(summary.hot_sites, 0U);
    // 15 adds nine and the new 5 takes one away, so the mean rises by 8 / 307200 and the threshold
    // ends just above 14. The site at 15 is hot and the one at 14 still is not.
    sites[1] = 15;
    sites[2] = 5;
    EXPECT_EQ(summarise_dark(std::span<const std::uint8_t, raw_frame_bytes>{sites}, 1).hot_sites,
              1U);
}

TEST(DarkSubtraction, TakesTheDarkAndClampsAtZero) {
    struct subtraction {
        std::uint8_t sample, dark, result;
    };
    // In eight-bit arithmetic without the clamp, 5 - 6 would wrap to 255 and 0 - 255 to 1.
    const subtraction cases[] = {
        {200, 6, 194}, {6, 6, 0}, {5, 6, 0}, {0, 255, 0}, {255, 0, 255}, {160, 156, 4},
    };
    for (const subtraction& c : cases) {
        // The subtraction works in place: the result is read back from `samples`.
        std::vector<std::uint8_t> samples{c.sample};
        const std::vector<std::uint8_t> dark{c.dark};
        subtract_dark(samples, dark);
        EXPECT_EQ(samples[0], c.result) << int{c.sample} << " - " << int{c.dark};
    }
}

// ---- Flats read a band at a time ------------------------------------------------------------

frame_bytes flat(double level, std::uint32_t seed) {
    return chart::mosaic(chart::render_flat_target({.level = level,
                                                    .sensitivity = {0.85, 1, 0.65},
                                                    .vignetting = 0.4,
                                                    .noise_sigma = 2,
                                                    .seed = seed}));
}

std::vector<raw_frame> views_of(const std::vector<frame_bytes>& frames) {
    std::vector<raw_frame> views;
    // Each view is built from a pointer into its frame, so the frames must stay alive and
    // unresized while the views are in use, and each must hold raw_frame_bytes bytes.
    for (const frame_bytes& frame : frames) views.emplace_back(frame.data(), raw_frame_bytes);
    return views;
}

void expect_same(const flat_calibration& a, const flat_calibration& b, const std::string& what) {
    // Everything is compared without a tolerance: the way the frames are split into bands must not
    // change even the last bit of a result.
    EXPECT_TRUE(a.gains == b.gains) << what;
    EXPECT_EQ(a.summary.levels, b.summary.levels) << what;
    EXPECT_EQ(a.summary.gain_min, b.summary.gain_min) << what;
    EXPECT_EQ(a.summary.gain_max, b.summary.gain_max) << what;
    EXPECT_EQ(a.summary.unity_pixels, b.summary.unity_pixels) << what;
    EXPECT_EQ(a.summary.clipped_samples, b.summary.clipped_samples) << what;
}

// Many frames take MIN_ROWS_IN_FLIGHT rows of every frame at once, in bands of two rows, each read
// with its context of five rows above and below: the same gains as bands of many rows. Random
// frames among the flats reach every branch of the demosaic.
TEST(FlatBands, NarrowBandsGiveTheGainsOfWholeBands) {
    std::vector<frame_bytes> frames{flat(190, 1), test::random_frame(5), flat(185, 2)};
    const flat_calibration whole = calibrate_flat_field(views_of(frames), {.threads = 3});
    struct band_case {
        std::uint32_t threads, rows;
    };
    // `rows` is not passed to the calibration. It is the band height expected to follow from the
    // thread count once a share of one byte leaves just the minimum number of rows in flight.
    for (const band_case c :
         {band_case{MIN_ROWS_IN_FLIGHT, 2}, band_case{5, 3}, band_case{1, 16}}) {
        std::size_t calls = 0;
        const std::optional<flat_calibration> banded = calibrate_flat_field(
            frames.size(), reader_of(frames, &calls), {.threads = c.threads, .band_bytes = 1});
        ASSERT_TRUE(banded.has_value());
        expect_same(*banded, whole, std::to_string(c.rows) + "-row bands");
        // The 1 is a read of each frame in addition to its bands.
        EXPECT_EQ(calls, frames.size() * (1 + (frame_height + c.rows - 1) / c.rows))
            << "one read a frame and a band";
    }
}

TEST(FlatBands, StopAtAFrameThatCannotBeRead) {
    const std::vector<frame_bytes> frames{flat(190, 1), flat(185, 2)};
    // The two values fail different reads of frame 1. With 0, a read of the whole frame fails and
    // shorter ones pass; with 40, a whole-frame read starts at row 0 and passes, and the failure
    // comes from a band that starts at row 40 or later.
    for (const std::uint32_t failing_first : {0U, 40U}) {
        const frame_rows_reader failing = [&](std::size_t f, std::uint32_t first,
                                              std::span<std::uint8_t> out) {
            return !(f == 1 && first >= failing_first &&
                     (failing_first > 0 || out.size() == raw_frame_bytes)) &&
                   reader_of(frames)(f, first, out);
        };
        EXPECT_FALSE(calibrate_flat_field(2, failing, {.threads = 2}).has_value()) << failing_first;
    }
}

// The dark is taken from every flat before anything else: the gains of flats from which it was
// subtracted by hand. The clipped samples are the sensor's, counted before.
TEST(FlatBands, TakeTheDarkFromEveryFrameFirst) {
    frame_bytes dark(raw_frame_bytes, 6);
    // 2477 and 307200 have no common factor, so the 300 sites are distinct even where the product
    // wraps round.
    for (std::size_t i = 0; i < 300; ++i) dark[(i * 2477) % raw_frame_bytes] = 156;
    std::vector<frame_bytes> frames{flat(196, 1), flat(190, 2), flat(201, 3)};
    // This sample is at 255 in the flat but at 235 once the dark's 20 is taken off. The run with
    // the dark counts it as clipped and the run on subtracted frames does not, hence the + 1
    // below.
    frames[0][100] = 255;
    dark[100] = 20;
    std::vector<frame_bytes> subtracted = frames;
    for (frame_bytes& frame : subtracted) {
        for (std::size_t i = 0; i < raw_frame_bytes; ++i)
            frame[i] = static_cast<std::uint8_t>(std::max(0, int{frame[i]} - int{dark[i]}));
    }
    const flat_calibration by_hand = calibrate_flat_field(views_of(subtracted), {.threads = 2});
    const flat_calibration with_dark =
        calibrate_flat_field(views_of(frames), {.threads = 2, .dark = dark});
    EXPECT_TRUE(with_dark.gains == by_hand.gains);
    EXPECT_EQ(with_dark.summary.levels, by_hand.summary.levels);
    EXPECT_EQ(with_dark.summary.clipped_samples, by_hand.summary.clipped_samples + 1);
    // Without this check the test could pass on a dark too weak to change any gain.
    const flat_calibration without = calibrate_flat_field(views_of(frames), {.threads = 2});
    EXPECT_FALSE(without.gains == by_hand.gains) << "the dark must make a difference here";
}

}  // namespace
}  // namespace zel
