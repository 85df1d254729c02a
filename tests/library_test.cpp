// The public library against the conversion it wraps: the same pixels and files at both depths,
// from many threads at once, and its refusals as values with the programs' words.
#include <gtest/gtest.h>

#if !defined(_WIN32)
#include <sys/stat.h>
#endif

#include <array>
#include <cerrno>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "convert/conversion.hpp"
#include "core/flat_field.hpp"
#include "mosaic_support.hpp"
#include "support.hpp"
#include "zel2rgb/zel2rgb.hpp"

namespace zel {
namespace {

// One input set for both sides of the comparison. The gains are kept as encoded file bytes, so the
// library and the conversion each start from the same encoding.
struct library_case {
    std::vector<std::uint8_t> frame, gain_bytes, dark;
};

library_case case_of(std::uint32_t seed) {
    // Consecutive seeds give the frame, gains and dark different random data: seed 7 uses 7, 8 and
    // 9. The cases 1 and 7 therefore share no seed.
    library_case c{test::random_frame(seed), encode_flat_field(test::random_gains(seed + 1)),
                   test::random_frame(seed + 2)};
    // The remainder keeps each dark level within 0 to 23, small beside a frame's 8-bit range: a
    // random 200 becomes 8.
    for (std::uint8_t& site : c.dark) site = static_cast<std::uint8_t>(site % 24);
    return c;
}

zel2rgb::options options_of(const library_case& c, std::uint32_t threads) {
    zel2rgb::options options;
    // A failure tests false when the call succeeded. EXPECT is used here because ASSERT returns
    // without a value and cannot stand in a function that returns one.
    EXPECT_FALSE(zel2rgb::gains::from_bytes(c.gain_bytes, options.flat_field));
    options.dark = c.dark;
    options.threads = threads;
    return options;
}

// What the library gives for a case, and what the conversion gives for it.
struct pictures {
    std::vector<std::uint8_t> rgb8, png8, png16;
    std::vector<std::uint16_t> rgb16;
};

pictures library_pictures(const library_case& c, std::uint32_t threads) {
    const zel2rgb::options options = options_of(c, threads);
    // The two RGB buffers need their full 921600 samples beforehand, since convert refuses a
    // buffer of another size. The PNG vectors start empty and get their length from the encoder.
    pictures p{std::vector<std::uint8_t>(zel2rgb::rgb_samples),
               {},
               {},
               std::vector<std::uint16_t>(zel2rgb::rgb_samples)};
    EXPECT_FALSE(zel2rgb::convert(c.frame, p.rgb8, options));
    EXPECT_FALSE(zel2rgb::convert(c.frame, p.rgb16, options));
    EXPECT_FALSE(zel2rgb::convert_to_png(c.frame, p.png8, options));
    // For raw pixels the buffer's element type selects the depth; for a PNG it is this argument,
    // left out above for eight bits.
    EXPECT_FALSE(zel2rgb::convert_to_png(c.frame, p.png16, options, zel2rgb::depth::sixteen));
    return p;
}

TEST(Library, GivesTheConversionsPixelsAndFilesAtBothDepths) {
    for (std::uint32_t seed : {1U, 7U}) {
        const library_case c = case_of(seed);
        const raw_frame dark{c.dark.data(), raw_frame_bytes};
        const auto png_of = [&](sample_depth depth) {
            return convert_in_memory(c.frame, c.gain_bytes, 1, {dark, depth}).bytes;
        };
        const std::vector<std::uint8_t> png8 = png_of(sample_depth::eight);
        const std::vector<std::uint8_t> png16 = png_of(sample_depth::sixteen);
        const pictures p = library_pictures(c, 0);
        EXPECT_EQ(p.png8, png8);
        EXPECT_EQ(p.png16, png16);
        // The expected pixels are decoded from the conversion's own PNG, so a mistake shared by
        // the library's pixels and its encoder would still show.
        EXPECT_EQ(p.rgb8, test::decode_png(png8).rgb);
        // One vector serves both encodings. The second call starts with the 8-bit file in it and
        // must replace that, not append to it.
        std::vector<std::uint8_t> again;
        EXPECT_FALSE(zel2rgb::encode_png(p.rgb8, again));
        EXPECT_EQ(again, png8);
        EXPECT_FALSE(zel2rgb::encode_png(p.rgb16, again));
        EXPECT_EQ(again, png16);
        // In the host's order: the 8-bit level in the high byte wherever it is below 255.
        for (std::size_t i = 0; i < zel2rgb::rgb_samples; ++i) {
            // A 16-bit sample of 0x1234 must go with the 8-bit level 0x12; with its bytes swapped
            // it would give 0x34 and fail. Samples at level 255 are not compared.
            if (p.rgb8[i] < 255) {
                ASSERT_EQ(p.rgb16[i] >> 8U, p.rgb8[i]) << "sample " << i;
            }
        }
    }
}

TEST(Library, ConvertsOnManyThreadsAtOnce) {
    const library_case c = case_of(11);
    // The reference is made before any thread starts, with a thread count of 1, so concurrent
    // calls cannot have affected it.
    const pictures expected = library_pictures(c, 1);
    std::array<pictures, 4> got;
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < got.size(); ++t) {
        // Each thread writes only its own element of got, so no lock is needed. The index is
        // captured by value because the loop goes on changing it. Threads 0 and 2 ask for one
        // thread and 1 and 3 for three, mixing both settings in simultaneous calls.
        threads.emplace_back([&, t] { got[t] = library_pictures(c, t % 2 == 0 ? 1 : 3); });
    }
    // Joining must come before the comparisons: until then the results may still be being written.
    for (std::thread& thread : threads) thread.join();
    for (const pictures& p : got) {
        EXPECT_EQ(p.rgb8, expected.rgb8);
        EXPECT_EQ(p.rgb16, expected.rgb16);
        EXPECT_EQ(p.png8, expected.png8);
    }
}

TEST(Library, RefusesWithValuesAndTheProgramsWords) {
    using zel2rgb::failure_kind;
    const std::vector<std::uint8_t> frame(zel2rgb::frame_bytes);
    std::vector<std::uint8_t> rgb(zel2rgb::rgb_samples);
    std::vector<std::uint8_t> png;
    zel2rgb::options dark;
    // One byte too many, 307201, because a dark frame's size must match exactly.
    const std::vector<std::uint8_t> long_dark(zel2rgb::frame_bytes + 1);
    dark.dark = long_dark;
    zel2rgb::gains gains;
    const test::temp_dir dir;
    const std::string missing = test::utf8_of(dir / "none.raw");
    // An earlier picture, whole or its first bytes: refused before its size, as a frame file.
    const std::vector<std::uint8_t> picture = test::png_file_bytes(frame);
    struct refusal {
        zel2rgb::failure got;
        failure_kind kind;
        std::string message;
    };
    // Earlier pictures of the other formats, refused by their signatures.
    std::vector<std::uint8_t> tiff, fits;
    ASSERT_FALSE(zel2rgb::encode_picture(rgb, tiff, zel2rgb::picture_format::tiff));
    ASSERT_FALSE(zel2rgb::encode_picture(rgb, fits, zel2rgb::picture_format::fits));
    // The calls run here, in row order, while the array is built; the loop below only compares
    // their results. Rows that share png or gains rely on a refusal leaving them unchanged.
    const refusal refusals[] = {
        {zel2rgb::convert(std::span(frame).first(100), rgb), failure_kind::frame_short,
         "ERROR reading frame: 100 bytes, a frame needs 307200"},
        {zel2rgb::convert(frame, std::span(rgb).first(3)), failure_kind::wrong_buffer_size,
         "RGB buffer of 3 samples, a picture needs 921600"},
        {zel2rgb::convert_to_png(frame, png, dark), failure_kind::dark_wrong_size,
         "ERROR reading frame: 307201 bytes, a dark frame needs exactly 307200"},
        {zel2rgb::gains::from_bytes(std::span(frame).first(2), gains), failure_kind::gains_short,
         "ERROR reading frame: 2 bytes, a flatfield needs 1843200"},
        {zel2rgb::gains::from_file(missing, gains), failure_kind::gains_unreadable,
         "ERROR reading frame: No such file or directory"},
        {zel2rgb::convert_file(missing, missing + ".png"), failure_kind::frame_unopened,
         "ERROR opening frame"},
        {zel2rgb::convert(picture, rgb), failure_kind::frame_is_picture,
         "ERROR frame is a PNG picture, not a raw frame"},
        {zel2rgb::convert_to_png(std::span(picture).first(8), png), failure_kind::frame_is_picture,
         "ERROR frame is a PNG picture, not a raw frame"},
        {zel2rgb::convert_to_picture(tiff, png, zel2rgb::picture_format::fits),
         failure_kind::frame_is_tiff, "ERROR frame is a TIFF picture, not a raw frame"},
        {zel2rgb::convert(fits, rgb), failure_kind::frame_is_fits,
         "ERROR frame is a FITS picture, not a raw frame"},
    };
    for (const refusal& r : refusals) {
        EXPECT_EQ(r.got.kind, r.kind) << r.message;
        // The caller supplies the name shown, so the expected texts can say "frame" even for rows
        // that used a temporary path.
        EXPECT_EQ(zel2rgb::message_of(r.got, "frame"), r.message);
    }
    // Indices 4 and 5 are the two rows given the missing path; a row inserted above them shifts
    // these numbers. Both carry the system's error, though only the gains message spells it out.
    EXPECT_EQ(refusals[4].got.error, ENOENT);
    EXPECT_EQ(refusals[5].got.error, ENOENT);
    EXPECT_TRUE(gains.unity());
    // Three refused calls were given this vector, and none may leave partial output in it.
    EXPECT_EQ(png, std::vector<std::uint8_t>{});
}

#if !defined(_WIN32)
// A FIFO at the frame's name, no writer on it: refused as no regular file, at once.
TEST(Library, RefusesAFifoWithoutWaitingForAWriter) {
    const test::temp_dir dir;
    const std::string fifo = test::utf8_of(dir / "fifo.raw");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Opening a FIFO for reading normally blocks until a writer arrives, so a regression here
    // would hang the test instead of failing it.
    const zel2rgb::failure got = zel2rgb::convert_file(fifo, fifo + ".png");
    EXPECT_EQ(got.kind, zel2rgb::failure_kind::frame_unreadable);
    EXPECT_EQ(zel2rgb::message_of(got, "fifo"), "ERROR reading fifo: not a regular file");
    // Only the FIFO remains, so the refused run left neither a picture nor a temporary.
    EXPECT_EQ(test::list_dir(dir.path()), std::vector<std::string>{"fifo.raw"});
}
#endif

// The system would take a name up to its first NUL byte, another file than the one named; an
// empty output would be taken for "the program's name", which output_name gives.
TEST(Library, RefusesNamesThatNameNoFileAndTouchesNothing) {
    using namespace std::string_literals;
    const test::temp_dir dir;
    test::write_file(dir / "frame.raw", test::random_frame(3));
    // The file has the full gain file size, so its length cannot be the reason for the refusal
    // below.
    test::write_file(dir / "flat.raw", std::vector<std::uint8_t>(zel2rgb::gain_file_bytes, 0x80));
    const std::string frame = test::utf8_of(dir / "frame.raw");
    const std::string out = test::utf8_of(dir / "out.png");
    // The s suffix keeps the characters after the NUL. Appended as a plain literal, "\0.png" would
    // add nothing, and the second pair would become a usable pair of names.
    const std::pair<std::string, std::string> names[] = {
        {frame, ""},
        {frame, out + "\0.png"s},
        {frame + "\0.raw"s, out},
    };
    for (const auto& [input, output] : names) {
        EXPECT_EQ(zel2rgb::convert_file(input, output).kind, zel2rgb::failure_kind::unusable_name)
            << input << " -> " << output;
    }
    zel2rgb::gains gains;
    // Cut at the NUL, this name would be that of the existing flat.raw, so a load that ignored the
    // extra byte would succeed.
    EXPECT_EQ(zel2rgb::gains::from_file(test::utf8_of(dir / "flat.raw") + "\0"s, gains).kind,
              zel2rgb::failure_kind::unusable_name);
    EXPECT_TRUE(gains.unity());
    EXPECT_EQ(test::list_dir(dir.path()), (std::vector<std::string>{"flat.raw", "frame.raw"}));
    // The NUL is shown as a visible backslash and zero, so the eight-character name prints as
    // nine.
    EXPECT_EQ(zel2rgb::message_of({zel2rgb::failure_kind::unusable_name}, "pic\0.png"s),
              "ERROR no file can be named \"pic\\0.png\"");
    EXPECT_EQ(zel2rgb::message_of({zel2rgb::failure_kind::unusable_name}, ""),
              "ERROR no file can be named \"\"");
}

}  // namespace
}  // namespace zel
