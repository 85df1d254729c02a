// The calibration's arithmetic on hand-made planes, and round trips through the converter's own
// pipeline on rendered flats.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>

#include "calibration/flat_calibration.hpp"
#include "calibration/gain_preview.hpp"
#include "chart.hpp"
#include "convert/conversion.hpp"
#include "demosaic/demosaic.hpp"
#include "support.hpp"

namespace zel {
namespace {

// ---- The arithmetic, on planes that hold all three channels already -------------------------

// A frame lit at `level` everywhere, with one probe pixel outside the margin, so the probe does
// not move the frame's level.
struct probe_frame {
    std::uint16_t level, probe;
};

constexpr std::uint32_t probe_row = 0, probe_col = 0;

std::vector<image_plane> planes_of(const std::vector<probe_frame>& frames) {
    std::vector<image_plane> planes(frames.size());
    for (std::size_t f = 0; f < frames.size(); ++f) {
        for (cell& c : planes[f].cells) c = {frames[f].level, frames[f].level, frames[f].level, 0};
        cell& probe = planes[f].at(probe_row, probe_col);
        probe = {frames[f].probe, frames[f].probe, frames[f].probe, 0};
    }
    return planes;
}

std::uint16_t gain_at(const flat_field& gains, std::uint32_t row, std::uint32_t col,
                      std::uint32_t k) {
    return gains[(std::size_t{row} * frame_width + col) * colour_count + k];
}

TEST(FlatCombination, MedianOfLevelMatchedFramesBecomesTheGain) {
    struct combination {
        const char* name;
        std::vector<probe_frame> frames;
        std::uint16_t gain;  // at the probe, every channel
        std::size_t unity_pixels;
    };
    const combination cases[] = {
        {"one frame", {{200, 100}}, 16384, 0},
        {"two frames: their mean", {{200, 100}, {200, 150}}, 20480, 0},
        {"odd count: the middle one", {{200, 100}, {200, 250}, {200, 120}}, 19661, 0},
        {"even count: mean of the middle two",
         {{200, 100}, {200, 120}, {200, 160}, {200, 400}},
         22938,
         0},
        // Unscaled, the median would be 50: a dimmer lamp must not drag the combination down.
        {"flicker: scaled to the first frame", {{200, 100}, {100, 50}, {100, 50}}, 16384, 0},
        {"dead site: unity", {{200, 0}, {200, 0}, {200, 0}}, UNITY_GAIN, 1},
        {"bright site: limited to 65535", {{100, 300}}, 65535, 0},
        // 32768 * (1 / 131070) / 1 rounds to 0: a faint site must not blank the pixel.
        {"faint site: limited to 1", {{1, 0}, {65535, 1}}, 1, 0},
    };
    for (const combination& c : cases) {
        const flat_calibration result = combine_flat_planes(planes_of(c.frames), {});
        for (std::uint32_t k = 0; k < colour_count; ++k) {
            EXPECT_EQ(gain_at(result.gains, probe_row, probe_col, k), c.gain) << c.name;
            EXPECT_EQ(gain_at(result.gains, 240, 320, k), UNITY_GAIN) << c.name;
        }
        EXPECT_EQ(result.summary.frames, c.frames.size()) << c.name;
        EXPECT_EQ(result.summary.gain_min, std::min(c.gain, UNITY_GAIN)) << c.name;
        EXPECT_EQ(result.summary.gain_max, std::max(c.gain, UNITY_GAIN)) << c.name;
        EXPECT_EQ(result.summary.unity_pixels, c.unity_pixels) << c.name;
    }
}

TEST(FlatCombination, NormalisesToTheMeansInsideTheMargin) {
    // Each channel its own level inside the margin, half of it in the band outside.
    constexpr std::array<std::uint16_t, 3> inside = {100, 200, 50};
    image_plane plane;
    for (std::uint32_t row = 0; row < frame_height; ++row) {
        for (std::uint32_t col = 0; col < frame_width; ++col) {
            const bool in = row >= REFERENCE_MARGIN && row + REFERENCE_MARGIN < frame_height &&
                            col >= REFERENCE_MARGIN && col + REFERENCE_MARGIN < frame_width;
            for (std::uint32_t k = 0; k < colour_count; ++k)
                plane.at(row, col)[k] = static_cast<std::uint16_t>(in ? inside[k] : inside[k] / 2);
        }
    }
    struct normalisation {
        bool balance;
        channel_levels references;
        std::array<std::uint16_t, 3> inner_gains;  // the band outside has half of each
    };
    const normalisation cases[] = {
        {false, {100, 200, 50}, {32768, 32768, 32768}},
        {true, {200, 200, 200}, {16384, 32768, 8192}},
    };
    for (const normalisation& c : cases) {
        const flat_calibration result =
            combine_flat_planes(std::span<const image_plane>{&plane, 1}, {.balance = c.balance});
        EXPECT_EQ(result.summary.levels, (channel_levels{100, 200, 50})) << c.balance;
        EXPECT_EQ(result.summary.references, c.references) << c.balance;
        for (std::uint32_t k = 0; k < colour_count; ++k) {
            const std::uint32_t edge = REFERENCE_MARGIN;
            EXPECT_EQ(gain_at(result.gains, edge, edge, k), c.inner_gains[k]) << c.balance;
            EXPECT_EQ(gain_at(result.gains, 479 - edge, 639 - edge, k), c.inner_gains[k]);
            EXPECT_EQ(gain_at(result.gains, edge - 1, 320, k), c.inner_gains[k] / 2) << c.balance;
            EXPECT_EQ(gain_at(result.gains, 240, 640 - edge, k), c.inner_gains[k] / 2);
        }
    }
}

TEST(FlatCombination, WarnsOfClippedOrDarkFlats) {
    constexpr std::size_t samples = 307200;  // one frame; 1% of it is 3072
    struct warning_case {
        std::size_t clipped;
        channel_levels levels;
        bool too_bright;
        std::optional<std::uint32_t> too_dark;
    };
    const warning_case cases[] = {
        {3072, {32, 40, 50}, false, std::nullopt}, {3073, {32, 40, 50}, true, std::nullopt},
        {0, {31.9, 40, 50}, false, red},           {0, {40, 20, 25}, false, green},
        {samples, {40, 40, 0}, true, blue},
    };
    for (const warning_case& c : cases) {
        flat_summary summary;
        summary.samples = samples;
        summary.clipped_samples = c.clipped;
        summary.levels = c.levels;
        const flat_warnings warnings = warnings_of(summary);
        EXPECT_EQ(warnings.too_bright, c.too_bright) << c.clipped;
        EXPECT_EQ(warnings.too_dark_channel, c.too_dark) << c.levels[0];
    }
}

TEST(FlatCombination, CountsClippedSamplesAndEncodesLittleEndian) {
    std::vector<std::uint8_t> frame(raw_frame_bytes, 128);
    std::fill_n(frame.begin(), 10, CLIPPED_SAMPLE);
    const raw_frame views[] = {raw_frame{frame.data(), raw_frame_bytes},
                               raw_frame{frame.data(), raw_frame_bytes}};
    const flat_summary summary = calibrate_flat_field(views, {}).summary;
    EXPECT_EQ(summary.clipped_samples, 20U);
    EXPECT_EQ(summary.samples, 2 * raw_frame_bytes);

    flat_field gains = unity_flat_field();
    gains[0] = 0x1234;
    gains[flat_field_gains - 1] = 0xABCD;
    const std::vector<std::uint8_t> bytes = encode_flat_field(gains);
    ASSERT_EQ(bytes.size(), flat_field_bytes);
    EXPECT_EQ(bytes[0], 0x34);
    EXPECT_EQ(bytes[1], 0x12);
    EXPECT_EQ(bytes[2], 0x00);
    EXPECT_EQ(bytes[3], 0x80);
    EXPECT_EQ(bytes[flat_field_bytes - 2], 0xCD);
    EXPECT_EQ(bytes[flat_field_bytes - 1], 0xAB);
    EXPECT_EQ(decode_flat_field(std::span<const std::uint8_t, flat_field_bytes>{bytes}), gains);
}

// ---- Round trips through placement, demosaic and the converter's quantisation ----------------

// A warm lamp through a lens that loses 40% in the corners; the frames flicker by a few percent.
constexpr chart::flat_target lamp = {
    .level = 200, .sensitivity = {0.85, 1, 0.65}, .vignetting = 0.4, .noise_sigma = 2};
constexpr double flicker[] = {1, 0.97, 1.03, 0.99, 1.02, 0.98, 1.01};
constexpr std::size_t stack_size = std::size(flicker);

using frame_bytes = std::vector<std::uint8_t>;

frame_bytes flat_frame(double relative_level, double noise_sigma, std::uint32_t seed) {
    chart::flat_target target = lamp;
    target.level *= relative_level;
    target.noise_sigma = noise_sigma;
    target.seed = seed;
    return chart::mosaic(chart::render_flat_target(target));
}

std::vector<frame_bytes> flat_stack(double noise_sigma) {
    std::vector<frame_bytes> frames;
    for (std::size_t f = 0; f < stack_size; ++f)
        frames.push_back(flat_frame(flicker[f], noise_sigma, static_cast<std::uint32_t>(f + 1)));
    return frames;
}

raw_frame view(const frame_bytes& frame) {
    return raw_frame{frame.data(), raw_frame_bytes};
}

// The calibration streams the combination in row bands, each frame's rows demosaiced again for
// each band, on several threads: the same gains and summary as demosaicing every frame whole and
// combining the planes. Frame counts odd and even; random frames reach every branch of the
// demosaic.
class FlatCalibration : public ::testing::TestWithParam<std::size_t> {};

TEST_P(FlatCalibration, StreamedBandsGiveThePlainCombination) {
    {
        const std::size_t count = GetParam();
        std::vector<frame_bytes> frames;
        for (std::size_t f = 0; f < count; ++f) {
            frames.push_back(f % 3 == 2 ? test::random_frame(static_cast<std::uint32_t>(f))
                                        : flat_frame(flicker[f % stack_size], 2,
                                                     static_cast<std::uint32_t>(f + 1)));
        }
        std::vector<raw_frame> views;
        std::vector<image_plane> planes(count);
        for (std::size_t f = 0; f < count; ++f) {
            views.push_back(view(frames[f]));
            place_mosaic(views[f], planes[f]);
            demosaic_ahd(planes[f]);
        }
        // A margin narrower than the border band brings its cells into the levels.
        const flat_options plain_options = {.balance = count == 4,
                                            .margin = count == 7 ? 2 : REFERENCE_MARGIN};
        const flat_calibration plain = combine_flat_planes(planes, plain_options);
        for (const std::uint32_t threads : {1U, 3U}) {
            if (count > 8 && threads == 1) continue;
            flat_options options = plain_options;
            options.threads = threads;
            const flat_calibration streamed = calibrate_flat_field(views, options);
            EXPECT_EQ(streamed.gains, plain.gains) << count << " frames, " << threads;
            EXPECT_EQ(streamed.summary.levels, plain.summary.levels) << count << " frames";
            EXPECT_EQ(streamed.summary.references, plain.summary.references);
            EXPECT_EQ(streamed.summary.gain_min, plain.summary.gain_min);
            EXPECT_EQ(streamed.summary.gain_max, plain.summary.gain_max);
            EXPECT_EQ(streamed.summary.unity_pixels, plain.summary.unity_pixels);
        }
    }
}

// Bands of 64 rows up to 8 frames, 21 rows for 26.
INSTANTIATE_TEST_SUITE_P(Counts, FlatCalibration, ::testing::Values(1U, 4U, 7U, 26U),
                         [](const auto& info) { return std::to_string(info.param) + "_frames"; });

// The gains as the converter reads them back from the file.
flat_field calibrate(const std::vector<frame_bytes>& frames, bool balance = false) {
    std::vector<raw_frame> views;
    for (const frame_bytes& frame : frames) views.push_back(view(frame));
    const std::vector<std::uint8_t> bytes =
        encode_flat_field(calibrate_flat_field(views, {.balance = balance}).gains);
    return decode_flat_field(std::span<const std::uint8_t, flat_field_bytes>{bytes});
}

std::vector<std::uint8_t> convert(const frame_bytes& frame, const flat_field& gains) {
    return render_rgb_rows(view(frame), gains);
}

// Calls f(row, col) for every pixel inside the margin.
template <typename visit>
void inside_margin(visit f) {
    for (std::uint32_t row = REFERENCE_MARGIN; row + REFERENCE_MARGIN < frame_height; ++row) {
        for (std::uint32_t col = REFERENCE_MARGIN; col + REFERENCE_MARGIN < frame_width; ++col)
            f(row, col);
    }
}

double sample(const std::vector<std::uint8_t>& rows, std::uint32_t row, std::uint32_t col,
              std::uint32_t k) {
    return rows[(std::size_t{row} * frame_width + col) * colour_count + k];
}

channel_levels means_inside_margin(const std::vector<std::uint8_t>& rows) {
    channel_levels sums{};
    double count = 0;
    inside_margin([&](std::uint32_t row, std::uint32_t col) {
        for (std::uint32_t k = 0; k < colour_count; ++k) sums[k] += sample(rows, row, col, k);
        ++count;
    });
    for (double& sum : sums) sum /= count;
    return sums;
}

// Largest minus smallest mean of the 32 x 32 blocks that tile the inside of the margin.
double block_mean_spread(const std::vector<std::uint8_t>& rows, std::uint32_t k) {
    constexpr std::uint32_t block = 32;
    double lowest = 255, highest = 0;
    for (std::uint32_t top = REFERENCE_MARGIN; top + block + REFERENCE_MARGIN <= frame_height;
         top += block) {
        for (std::uint32_t left = REFERENCE_MARGIN; left + block + REFERENCE_MARGIN <= frame_width;
             left += block) {
            double sum = 0;
            for (std::uint32_t row = top; row < top + block; ++row) {
                for (std::uint32_t col = left; col < left + block; ++col)
                    sum += sample(rows, row, col, k);
            }
            lowest = std::min(lowest, sum / (block * block));
            highest = std::max(highest, sum / (block * block));
        }
    }
    return highest - lowest;
}

class FlatRoundTrip : public ::testing::Test {
  protected:
    const frame_bytes clean_flat = flat_frame(1, 0, 1);
};

TEST_F(FlatRoundTrip, EvensOutTheLensToTheFlatsOwnNoise) {
    const flat_field gains = calibrate(flat_stack(lamp.noise_sigma));
    const std::vector<std::uint8_t> corrected = convert(clean_flat, gains);
    const std::vector<std::uint8_t> uncorrected = convert(clean_flat, unity_flat_field());
    for (std::uint32_t k = 0; k < colour_count; ++k) {
        // Measured: R 0.39, G 0.45, B 0.45 levels, from 54, 63 and 41 uncorrected.
        EXPECT_LE(block_mean_spread(corrected, k), 1.0) << "channel " << k;
        EXPECT_GT(block_mean_spread(uncorrected, k), 30.0) << "channel " << k;
    }

    // The noise the gains add, against gains from noise-free flats. What the flats allow: the
    // frames' own noise after the demosaic, through a median of the stack (at most pi / 2 times
    // the variance of a mean), plus the rounding of 8-bit samples that a median keeps whatever
    // the stack, magnified where the lens darkens; then the truncation of both pictures.
    const flat_field ideal = calibrate(std::vector<frame_bytes>{clean_flat});
    const std::vector<std::uint8_t> reference = convert(clean_flat, ideal);
    image_plane noisy_plane, clean_plane;
    const frame_bytes noisy_flat = flat_frame(1, lamp.noise_sigma, 1);
    place_mosaic(view(noisy_flat), noisy_plane);
    place_mosaic(view(clean_flat), clean_plane);
    demosaic_ahd(noisy_plane);
    demosaic_ahd(clean_plane);
    for (std::uint32_t k = 0; k < colour_count; ++k) {
        double added = 0, frame_noise = 0, magnification = 0, count = 0;
        inside_margin([&](std::uint32_t row, std::uint32_t col) {
            const double d = sample(corrected, row, col, k) - sample(reference, row, col, k);
            const double n = double(noisy_plane.at(row, col)[k]) - clean_plane.at(row, col)[k];
            const double m = double{UNITY_GAIN} / gain_at(ideal, row, col, k);
            added += d * d;
            frame_noise += n * n;
            magnification += m * m;
            ++count;
        });
        const double stacked = std::numbers::pi / 2 * frame_noise / count / stack_size + 1.0 / 12;
        const double allowed = std::sqrt(stacked * magnification / count + 2.0 / 12);
        const double measured = std::sqrt(added / count);
        // Measured (noise 2 per sample, 7 frames): R 1.10 of 1.15, G 0.98 of 1.03, B 1.02 of
        // 1.13 levels; without the level matching of the frames R 1.38, G 1.35, B 1.25.
        EXPECT_LE(measured, allowed) << "channel " << k;
        EXPECT_GT(measured, 0.0) << "channel " << k;
    }
}

TEST_F(FlatRoundTrip, KeepsEachChannelsMeanOrBalancesToGreen) {
    const std::vector<frame_bytes> frames = flat_stack(lamp.noise_sigma);
    const channel_levels before = means_inside_margin(convert(clean_flat, unity_flat_field()));

    const channel_levels kept = means_inside_margin(convert(clean_flat, calibrate(frames)));
    // Measured: each channel 0.46 to 0.49 lower, the converter's truncation.
    for (std::uint32_t k = 0; k < colour_count; ++k)
        EXPECT_NEAR(kept[k], before[k], 1.0) << "channel " << k;

    const channel_levels balanced =
        means_inside_margin(convert(clean_flat, calibrate(frames, true)));
    // Measured: 0.05 apart, from 150, 176 and 115 before.
    const auto [lowest, highest] = std::minmax_element(balanced.begin(), balanced.end());
    EXPECT_LE(*highest - *lowest, 1.0);
}

// 10 log10(255^2 / mean squared error) over the three channels inside the margin, after the one
// exposure factor that fits the picture best to the truth: the correction brings every pixel to
// the flat's mean level, not to its centre's, and exposure is not what is measured here.
double exposure_matched_cpsnr(const std::vector<std::uint8_t>& picture,
                              const std::vector<std::uint8_t>& truth) {
    double cross = 0, power = 0;
    inside_margin([&](std::uint32_t row, std::uint32_t col) {
        for (std::uint32_t k = 0; k < colour_count; ++k) {
            cross += sample(picture, row, col, k) * sample(truth, row, col, k);
            power += sample(picture, row, col, k) * sample(picture, row, col, k);
        }
    });
    const double exposure = cross / power;
    double squared = 0, count = 0;
    inside_margin([&](std::uint32_t row, std::uint32_t col) {
        for (std::uint32_t k = 0; k < colour_count; ++k) {
            const double d = exposure * sample(picture, row, col, k) - sample(truth, row, col, k);
            squared += d * d;
            ++count;
        }
    });
    return 10 * std::log10(255.0 * 255.0 * count / squared);
}

TEST_F(FlatRoundTrip, BringsAVignettedChartCloserToTheTruth) {
    const chart::rgb_image scene = chart::render_test_chart();
    // The truth through the same demosaic, so that only the lens differs.
    const std::vector<std::uint8_t> truth = convert(chart::mosaic(scene), unity_flat_field());
    const frame_bytes vignetted = chart::mosaic(chart::apply_vignetting(scene, lamp.vignetting));
    const double without = exposure_matched_cpsnr(convert(vignetted, unity_flat_field()), truth);
    const double with =
        exposure_matched_cpsnr(convert(vignetted, calibrate(flat_stack(lamp.noise_sigma))), truth);
    // Measured: 25.11 dB without the gains, 45.71 dB with them.
    EXPECT_GT(with - without, 15.0);
}

TEST(FlatOutlier, OneFrameWithACosmicRayAmongFiveLeavesNoTrace) {
    chart::flat_target target = lamp;
    target.noise_sigma = 0;
    const chart::rgb_image clean = chart::render_flat_target(target);
    chart::rgb_image hit = clean;
    for (std::uint32_t row = 192; row < 208; ++row) {
        for (std::uint32_t col = 292; col < 308; ++col) {
            if ((row - 200.0) * (row - 200.0) + (col - 300.0) * (col - 300.0) <= 64)
                hit.at(row, col) = {255, 255, 255};
        }
    }
    const frame_bytes plain = chart::mosaic(clean), defect = chart::mosaic(hit);
    // The defect reaches the gains of a frame on its own, so the stack has something to reject.
    EXPECT_NE(calibrate({defect}), calibrate({plain}));
    EXPECT_EQ(calibrate({plain, plain, defect, plain, plain}),
              calibrate({plain, plain, plain, plain, plain}));
}

TEST(GainPreview, StretchesTheFactorsOfAllChannelsTogether) {
    flat_field gains = unity_flat_field();
    gains[0] = 16384;  // factor 2, the largest
    gains[4] = 0;      // blanks its channel: factor 0, the smallest
    gains[8] = 21845;  // factor 1.5
    const gain_preview preview = preview_gains(gains);
    EXPECT_DOUBLE_EQ(preview.factor_min, 0);
    EXPECT_DOUBLE_EQ(preview.factor_max, 2);
    ASSERT_EQ(preview.rows.size(), flat_field_gains);
    EXPECT_EQ(preview.rows[0], 255);
    EXPECT_EQ(preview.rows[4], 0);
    EXPECT_EQ(preview.rows[8], 191);  // 255 * 1.50002 / 2, rounded
    EXPECT_EQ(preview.rows[1], 128);  // unity, half way: 127.5 rounds up
    EXPECT_EQ(std::count(preview.rows.begin(), preview.rows.end(), 128), flat_field_gains - 3);
}

}  // namespace
}  // namespace zel
