// `zel2rgb --batch --compression LEVEL`, run as a script runs it: the console, the status and the
// pictures left, each the in-memory conversion's at its level, of the default's pixels, and a
// valid PNG to pngcheck.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "convert/conversion.hpp"
#include "frame/paths.hpp"
#include "reliability_support.hpp"

namespace zel {
namespace {

namespace fs = test::fs;

// One command line and the level and depth it must select. The two sides are matched by hand: a
// wrong level or depth here makes the expected pictures wrong, not the program's.
struct level_case {
    std::vector<std::string> args;  // behind --batch, before the frames
    png_compression level;
    // Eight bits holds for the rows whose args give no --depth.
    sample_depth depth = sample_depth::eight;
};

// Each level at both depths, with values given both after "=" and as a separate argument. The word
// "default" on the command line selects standard.
const level_case level_cases[] = {
    {{"--compression", "fast"}, png_compression::fast},
    {{"--compression=fast", "--depth", "16"}, png_compression::fast, sample_depth::sixteen},
    {{"--compression=fastest"}, png_compression::fastest},
    {{"--depth=16", "--compression", "fastest"}, png_compression::fastest, sample_depth::sixteen},
    {{"--compression", "small", "-j", "2"}, png_compression::small},
    {{"--compression=small", "--depth=16"}, png_compression::small, sample_depth::sixteen},
    {{"--compression", "default"}, png_compression::standard},
    {{"--compression=default", "--depth", "16"}, png_compression::standard, sample_depth::sixteen},
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in level_case's namespace; a
// failing case then shows its arguments.
void PrintTo(const level_case& c, std::ostream* out) {
    for (const std::string& arg : c.args) *out << arg << ' ';
}

std::vector<std::uint8_t> converted(const std::vector<std::uint8_t>& frame, sample_depth depth,
                                    png_compression level) {
    conversion_options options;
    options.depth = depth;
    options.compression = level;
    // No gains are passed, to match the batch run, which finds no gain file.
    conversion_result png = convert_in_memory(frame, std::nullopt, 0, options);
    EXPECT_EQ(png.failure, conversion_failure::none);
    return png.bytes;
}

// "f0.raw", "f1_rgb.png"
std::string file_of(int frame, const char* tail) {
    std::string name = "f";
    name += std::to_string(frame);
    name += tail;
    return name;
}

#if !defined(_WIN32)
// pngcheck's verdict on a file: its CRCs, its chunks, its deflate stream and the rows' length.
bool passes_pngcheck(const fs::path& file) {
    // The quotes keep a path with spaces in one piece. Only the exit status counts, so a machine
    // without pngcheck fails here too.
    const std::string command = "pngcheck -q '" + file.string() + "' >/dev/null 2>&1";
    return std::system(command.c_str()) == 0;
}
#endif

class BatchCompression : public test::converter_fixture,
                         public ::testing::TestWithParam<level_case> {};

TEST_P(BatchCompression, WritesEachLevelsFileOfTheDefaultsPixels) {
    const level_case& c = GetParam();
    const std::vector<std::uint8_t> frames[] = {test::random_frame(3), test::random_frame(4)};
    for (int f = 0; f < 2; ++f) {
        test::write_file(dir / file_of(f, ".raw"), frames[f]);
    }
    // Taken after the frames are written and before the run, so that only what the run itself
    // leaves can differ.
    const test::file_snapshot before = test::snapshot(dir.path());

    std::vector<std::string> args = {"--batch"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    args.insert(args.end(), {"f0.raw", "f1.raw"});
    const test::run_result r = run(args);
    // The frames are expected in argument order, also in the case with two jobs.
    const std::string console =
        "bin/zel_flat.raw flatfield not found\nf0.raw -> f0_rgb.png : Done!\n"
        "f1.raw -> f1_rgb.png : Done!\n2 frames: 2 converted, 0 failed\n";
    EXPECT_EQ(r.out, test::banner + console);
    EXPECT_EQ(r.status, 0);

    test::file_snapshot expected = before;
    for (int f = 0; f < 2; ++f) {
        const std::string picture = file_of(f, "_rgb.png");
        expected[picture] = converted(frames[f], c.depth, c.level);
        const std::vector<std::uint8_t> standard =
            converted(frames[f], c.depth, png_compression::standard);
        // Were the two files equal, the comparison with the directory could not tell a level that
        // was ignored from one that was applied.
        if (c.level != png_compression::standard) {
            EXPECT_NE(expected[picture], standard);
        }
        // Compression is lossless, so the file on disk must decode to the standard level's pixels
        // at the same depth.
        EXPECT_EQ(test::decode_png(test::read_file(dir / picture)).rgb,
                  test::decode_png(standard).rgb);
#if !defined(_WIN32)
        EXPECT_TRUE(passes_pngcheck(dir / picture)) << picture;
#endif
    }
    // Compares the whole directory: a changed input, a stray file or a missing picture fails as
    // well as wrong bytes.
    EXPECT_EQ(test::changes_between(expected, test::snapshot(dir.path())), "");
}

INSTANTIATE_TEST_SUITE_P(Cases, BatchCompression, ::testing::ValuesIn(level_cases),
                         [](const auto& info) {
                             std::string name;
                             // Test names may hold only letters, digits and underscores, and must
                             // be unique: {"--compression=fast", "--depth", "16"} becomes
                             // compressionfastdepth16. Two rows differing only in punctuation
                             // would collide.
                             for (const std::string& arg : info.param.args)
                                 for (const char ch : arg)
                                     if (std::isalnum(static_cast<unsigned char>(ch))) name += ch;
                             return name;
                         });

}  // namespace
}  // namespace zel
