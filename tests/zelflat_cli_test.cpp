// The built calibration tool run as a user runs it: exact console bytes, exit status, files left.
#include <gtest/gtest.h>

#if !defined(_WIN32)
#include <sys/stat.h>
#endif

#include <algorithm>
#include <array>

#include "chart.hpp"
#include "core/flat_field.hpp"
#include "core/frame.hpp"
#include "reliability_support.hpp"

namespace zel {
namespace {

// Runs the built zelflat binary against small sets of files and compares its console text, exit
// status and output files with literal expectations. Each test writes its inputs into the
// fixture's temporary folder, mostly frames from even_frame and gain files from gain_file, then
// starts the tool there with relative names. Refusal tests list the folder before the runs and
// again after them, so a stray or half-made output shows up. Success tests compare the gain file
// byte for byte and decode the preview to pixels. The cases of a table share one folder, so what
// one run leaves behind is what the next one finds.
const std::string banner = "KAV ZEL flat-field calibration tool v" ZEL_VERSION_TEXT "\n\n";
// Compared in full, so a new option or a changed line break in the tool's usage text has to be
// repeated here.
const std::string usage =
    "Usage: ZELFLAT [--balance] [--dark <dark.raw>] [--preview <preview.png>] <zel_flat.raw> "
    "<flat.raw> [<flat.raw> ...]\n";

// A frame lit evenly in every channel: red, green and blue sites at their own levels, so any
// demosaic worth the name gives those levels at every pixel.
std::vector<std::uint8_t> even_frame(std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    std::vector<std::uint8_t> frame(raw_frame_bytes);
    // Indexed by colour_at, so the order must stay red, green, blue to match its colour numbers.
    const std::uint8_t levels[] = {r, g, b};
    for (std::uint32_t row = 0; row < frame_height; ++row) {
        for (std::uint32_t col = 0; col < frame_width; ++col)
            frame[std::size_t{row} * frame_width + col] = levels[colour_at(row, col)];
    }
    return frame;
}

// Builds a gain file with the same three gains at every pixel: 16-bit values, red, green, blue,
// pixel after pixel. That is 6 bytes a pixel, 1843200 bytes for the 307200 pixels of a frame.
std::vector<std::uint8_t> gain_file(std::uint16_t r, std::uint16_t g, std::uint16_t b) {
    std::vector<std::uint8_t> bytes;
    bytes.reserve(flat_field_bytes);
    for (std::size_t i = 0; i < frame_pixels; ++i) {
        for (const std::uint16_t gain : {r, g, b}) {
            // Low byte first whatever the host's byte order: 0x1234 becomes 0x34, 0x12.
            bytes.push_back(static_cast<std::uint8_t>(gain & 0xFFU));
            bytes.push_back(static_cast<std::uint8_t>(gain >> 8U));
        }
    }
    return bytes;
}

// GoogleTest builds a new fixture for each test, so every test starts in its own temporary folder
// and the tests can run in any order.
class Zelflat : public ::testing::Test {
  protected:
    // Starts the tool with the test folder as its working directory, which is why bare names in
    // args mean files under dir. Messages for standard error also arrive in the result's out, as
    // the --dark case without an argument in RefusesADarkFileItCannotUse relies on.
    test::run_result run(const std::vector<std::string>& args, bool unprivileged = false) {
        return test::run_zelflat_binary(args, {dir.path(), "zelflat", unprivileged});
    }
    test::temp_dir dir;
};

// Usage errors on standard error with status 2; the help and the licence are CommandLine's.
TEST_F(Zelflat, RefusesACommandLineItCannotUse) {
    const std::string try_help = "Try 'zelflat --help' for more information.\n";
    struct option_case {
        std::vector<std::string> args;
        std::string err;
    };
    const option_case cases[] = {
        {{}, usage},
        {{"--balance"}, usage},
        {{"--preview"}, "zelflat: option '--preview' requires an argument\n" + try_help},
        {{"--preview", "p.png"}, usage},
        {{"--balance", "--preview", "p.png", "--preview"},
         "zelflat: option '--preview' requires an argument\n" + try_help},
        // An output name like an option is a mistake; ./-name names such a file.
        {{"-x", "flat.raw"}, "zelflat: invalid option -- 'x'\n" + try_help},
        {{"flat.raw", "--bogus"}, "zelflat: unrecognized option '--bogus'\n" + try_help},
        {{"-", "flat.raw"}, usage},
    };
    for (const option_case& c : cases) {
        // Called directly rather than through run() because the last setting is needed here: it
        // keeps standard error apart in r.err, so the test can tell that only the banner goes to
        // standard output.
        const test::run_result r =
            test::run_zelflat_binary(c.args, {dir.path(), "zelflat", false, {}, true});
        EXPECT_EQ(r.out, banner) << testing::PrintToString(c.args);
        EXPECT_EQ(r.err, c.err) << testing::PrintToString(c.args);
        EXPECT_EQ(r.status, 2) << testing::PrintToString(c.args);
    }
    // Two of the cases name p.png before failing; not even that file may have been created.
    EXPECT_TRUE(test::list_dir(dir.path()).empty());
}

TEST_F(Zelflat, RefusesWhatItCannotUseAndLeavesEverythingAsItWas) {
    const std::vector<std::uint8_t> grey = even_frame(128, 128, 128);
    // Gains that no run on an even grey frame would produce (those are all 32768), so an
    // overwritten old.raw cannot pass for an untouched one.
    const std::vector<std::uint8_t> old_gains = gain_file(0x1234, 0x1234, 0x1234);
    test::write_file(dir / "grey.raw", grey);
    test::write_file(dir / "short.raw", {1});
    test::write_file(dir / "old.raw", old_gains);
    // One byte longer than a gain file. An existing output must have exactly the right size to be
    // replaced, not merely be large enough.
    std::vector<std::uint8_t> bigger = old_gains;
    bigger.push_back(0);
    test::write_file(dir / "bigger.raw", bigger);
    // A second name for the same file. Comparing path strings would not find that old_link.raw is
    // the output; the tool has to compare the files themselves.
    test::fs::create_hard_link(dir / "old.raw", dir / "old_link.raw");
    test::fs::create_directory(dir / "folder.raw");
    struct refusal {
        std::vector<std::string> args;
        std::string out;
        int status;
    };
    // The statuses fall into three groups: 2 when no flat frame is named, bad_input_status when a
    // frame cannot be read, and 1 when the output name is unusable or is also given as an input.
    const refusal cases[] = {
        {{"out.raw"}, "ERROR no flat frames given for out.raw\n", 2},
        {{"--balance", "out.raw"}, "ERROR no flat frames given for out.raw\n", 2},
        {{"out.raw", "absent.raw"},
         "ERROR opening absent.raw: No such file or directory\n",
         test::bad_input_status},
        {{"out.raw", "grey.raw", "short.raw"},
         "ERROR reading short.raw: 1 bytes, a frame needs 307200\n",
         test::bad_input_status},
    // A directory opens on POSIX systems and holds no bytes; on Windows it does not open.
#if defined(_WIN32)
        {{"old.raw", "folder.raw"},
         "ERROR opening folder.raw: Permission denied\n",
         test::bad_input_status},
#else
        {{"old.raw", "folder.raw"},
         "ERROR reading folder.raw: 0 bytes, a frame needs 307200\n",
         test::bad_input_status},
#endif
        // The output name forgotten: `zelflat flat*.raw` must not overwrite the first flat.
        {{"grey.raw", "grey.raw"}, "ERROR grey.raw exists and is not a gain file\n", 1},
        {{"folder.raw", "grey.raw"}, "ERROR folder.raw exists and is not a gain file\n", 1},
        {{"bigger.raw", "grey.raw"}, "ERROR bigger.raw exists and is not a gain file\n", 1},
        // `zelflat zel_flat.raw *.raw` run twice: the earlier gain file is no flat.
        {{"old.raw", "grey.raw", "old.raw"}, "ERROR old.raw is the output file\n", 1},
        {{"old.raw", "grey.raw", "./old.raw"}, "ERROR ./old.raw is the output file\n", 1},
        {{"old.raw", "old_link.raw"}, "ERROR old_link.raw is the output file\n", 1},
        {{"absent/out.raw", "grey.raw"}, "Error opening absent/out.raw for output\n", 1},
    };
    // Taken once the inputs exist and before the first run, so the comparison after the loop
    // covers whatever any of the cases left behind.
    const std::vector<std::string> before = test::list_dir(dir.path());
    for (const refusal& c : cases) {
        const test::run_result r = run(c.args);
        EXPECT_EQ(r.out, banner + c.out) << testing::PrintToString(c.args);
        EXPECT_EQ(r.status, c.status) << testing::PrintToString(c.args);
    }
    // This compares names only. The read_file checks below cover the contents, and old_link.raw
    // needs none of its own because it shares its bytes with old.raw.
    EXPECT_EQ(test::list_dir(dir.path()), before);
    EXPECT_TRUE(test::list_dir(dir / "folder.raw").empty());
    EXPECT_EQ(test::read_file(dir / "grey.raw"), grey);
    EXPECT_EQ(test::read_file(dir / "old.raw"), old_gains);
    EXPECT_EQ(test::read_file(dir / "bigger.raw"), bigger);
}

#if defined(_WIN32)
// Skipped rather than left out, so the same test names exist on both platforms and the report
// gives the reason.
TEST_F(Zelflat, RefusesAFifoAsAFlatFrame) {
    GTEST_SKIP() << "FIFOs are POSIX's; Windows' named pipes have no file names";
}

TEST_F(Zelflat, ReplacesAGainFileKeepingItsPermissions) {
    GTEST_SKIP() << "no mode bits on Windows: a new file takes its folder's inherited ACL";
}
#else
// Opened without blocking: a FIFO given as a flat frame is refused, never waited on.
TEST_F(Zelflat, RefusesAFifoAsAFlatFrame) {
    test::write_file(dir / "grey.raw", even_frame(128, 128, 128));
    ASSERT_EQ(::mkfifo((dir / "fifo.raw").c_str(), 0644), 0);
    // Opening a FIFO for reading normally blocks until somebody opens it for writing, and nobody
    // does here. The time limit turns such a hang into a failed test instead of a stalled suite.
    const test::run_result r =
        test::run_controlled(ZELFLAT_BINARY, {"out.raw", "grey.raw", "fifo.raw"},
                             {dir.path(), "zelflat"}, {.timeout_seconds = 20});
    EXPECT_EQ(r.out, banner + "ERROR reading fifo.raw: not a regular file\n");
    EXPECT_EQ(r.status, 255);
    // The good grey.raw comes first on the command line, yet out.raw must not exist: one refused
    // frame stops the run before any output is made.
    EXPECT_EQ(test::list_dir(dir.path()), (std::vector<std::string>{"fifo.raw", "grey.raw"}));
}

// Like the converter's output: a private gain file stays private.
TEST_F(Zelflat, ReplacesAGainFileKeepingItsPermissions) {
    test::write_file(dir / "grey.raw", even_frame(128, 128, 128));
    // It has the size of a real gain file, so the tool agrees to replace it, and its gains 1, 2, 3
    // differ from the expected unity gains, so the replacement is visible.
    test::write_file(dir / "zel_flat.raw", gain_file(1, 2, 3));
    // Set explicitly after writing, because the mode of a newly created file depends on the umask
    // of whoever runs the tests.
    ASSERT_EQ(::chmod((dir / "zel_flat.raw").c_str(), 0600), 0);
    ASSERT_EQ(run({"zel_flat.raw", "grey.raw"}).status, 0);
    EXPECT_TRUE(test::read_file(dir / "zel_flat.raw") ==
                gain_file(UNITY_GAIN, UNITY_GAIN, UNITY_GAIN));
    struct stat status {};
    ASSERT_EQ(::stat((dir / "zel_flat.raw").c_str(), &status), 0);
    // The mask drops the file type bits that st_mode also carries and keeps the permission, set-id
    // and sticky bits.
    EXPECT_EQ(status.st_mode & 07777, mode_t{0600});
}
#endif

TEST_F(Zelflat, ReportsAnOutputDirectoryItCannotWrite) {
    // A privileged user such as root may write into a directory whatever its mode bits say, so the
    // test means something only if the tool can be run without privileges.
    if (const std::string problem = test::unprivileged_run_problem(); !problem.empty())
        GTEST_SKIP() << problem;
    test::fs::create_directories(dir / "ro");
    test::write_file(dir / "grey.raw", even_frame(128, 128, 128));
    // The unprivileged run must still get into the folder and read grey.raw; otherwise it would
    // fail on the input and never reach the output. Only ro, readable and searchable but not
    // writable, is meant to stop it.
    test::fs::permissions(dir.path(), test::fs::perms(0755));
    test::fs::permissions(dir / "grey.raw", test::fs::perms(0444));
    test::fs::permissions(dir / "ro", test::fs::perms(0555));
    const test::run_result r = run({"ro/zel_flat.raw", "grey.raw"}, true);
    EXPECT_EQ(r.out, banner + "Error opening ro/zel_flat.raw for output\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(test::list_dir(dir / "ro").empty());
}

TEST_F(Zelflat, WritesTheGainFileAndASummaryLine) {
    std::vector<std::uint8_t> longer = even_frame(128, 128, 128);
    // Bytes past the first 307200 must be ignored in a flat frame. If the 1000 added values of 255
    // were counted, the first case below could not report 0 samples clipped.
    longer.insert(longer.end(), 1000, 255);
    test::write_file(dir / "grey.raw", even_frame(128, 128, 128));
    test::write_file(dir / "longer.raw", longer);
    test::write_file(dir / "tint.raw", even_frame(64, 128, 32));
    test::write_file(dir / "white.raw", even_frame(255, 255, 255));
    test::write_file(dir / "black.raw", even_frame(0, 0, 0));
    // In the three-frame case red is 128, 64 and 128 and the expected reference is 128.0, the
    // middle value; a mean would give 106.7. With --balance, tint.raw is measured against green:
    // red 64 / 128 * 32768 = 16384 and blue 32 / 128 * 32768 = 8192. The white and black frames
    // bring warnings, but the run still succeeds.
    struct success {
        std::vector<std::string> args;
        std::string summary;
        std::vector<std::uint8_t> gains;
    };
    // Each run replaces the gain file of the one before.
    const success cases[] = {
        {{"zel_flat.raw", "grey.raw", "tint.raw", "longer.raw"},
         "3 frames -> zel_flat.raw : reference R 128.0 G 128.0 B 128.0, gains 32768..32768, 0 "
         "pixels at unity, 0 samples clipped (0.00%)\n",
         gain_file(UNITY_GAIN, UNITY_GAIN, UNITY_GAIN)},
        {{"--balance", "zel_flat.raw", "tint.raw"},
         "1 frame -> zel_flat.raw : reference G 128.0 for all channels, gains 8192..32768, 0 "
         "pixels at unity, 0 samples clipped (0.00%)\n",
         gain_file(16384, UNITY_GAIN, 8192)},
        {{"zel_flat.raw", "white.raw"},
         "1 frame -> zel_flat.raw : reference R 255.0 G 255.0 B 255.0, gains 32768..32768, 0 "
         "pixels at unity, 307200 samples clipped (100.00%); WARNING: 100.00% of samples "
         "clipped, the flat is too bright\n",
         gain_file(UNITY_GAIN, UNITY_GAIN, UNITY_GAIN)},
        {{"zel_flat.raw", "black.raw"},
         "1 frame -> zel_flat.raw : reference R 0.0 G 0.0 B 0.0, gains 32768..32768, 307200 "
         "pixels at unity, 0 samples clipped (0.00%); WARNING: R level 0.0 below 32, the flat "
         "is too dark\n",
         gain_file(UNITY_GAIN, UNITY_GAIN, UNITY_GAIN)},
    };
    // The order of the cases matters. The balanced gains differ from those before and after, so a
    // file that was not replaced is noticed there; the last two cases expect equal gains and are
    // told apart by their summaries.
    for (const success& c : cases) {
        const test::run_result r = run(c.args);
        EXPECT_EQ(r.out, banner + c.summary) << testing::PrintToString(c.args);
        EXPECT_EQ(r.status, 0) << testing::PrintToString(c.args);
        EXPECT_TRUE(test::read_file(dir / "zel_flat.raw") == c.gains)
            << testing::PrintToString(c.args);
    }
    // Also shows that no temporary file is left beside the gain file.
    EXPECT_EQ(test::list_dir(dir.path()),
              (std::vector<std::string>{"black.raw", "grey.raw", "longer.raw", "tint.raw",
                                        "white.raw", "zel_flat.raw"}));
}

// The picture of the factors 32768 / gain, one stretch for all channels: a tinted flat balanced to
// green gets factors 2, 1 and 4, stretched to 85, 0 and 255.
TEST_F(Zelflat, PreviewShowsTheFactorsOfAllChannelsOnOneScale) {
    test::write_file(dir / "tint.raw", even_frame(64, 128, 32));
    test::write_file(dir / "grey.raw", even_frame(128, 128, 128));
    // For the tinted flat the factors run from 1 to 4, so red's 2 becomes (2 - 1) / (4 - 1) * 255
    // = 85. For the grey flat all factors are 1 and the range is empty, so this formula would
    // divide by zero; the expected result is a fixed 128.
    struct preview_case {
        std::vector<std::string> args;
        std::string summary;
        std::array<std::uint8_t, 3> pixel;  // every pixel's
    };
    const preview_case cases[] = {
        {{"--balance", "--preview", "p.png", "zel_flat.raw", "tint.raw"},
         "1 frame -> zel_flat.raw : reference G 128.0 for all channels, gains 8192..32768, 0 "
         "pixels at unity, 0 samples clipped (0.00%), preview p.png of factors 1.000..4.000\n",
         {85, 0, 255}},
        // Options in either order; an earlier preview is replaced. No correction: mid grey.
        {{"--preview", "p.png", "--balance", "zel_flat.raw", "grey.raw"},
         "1 frame -> zel_flat.raw : reference G 128.0 for all channels, gains 32768..32768, 0 "
         "pixels at unity, 0 samples clipped (0.00%), preview p.png of factors 1.000..1.000\n",
         {128, 128, 128}},
    };
    for (const preview_case& c : cases) {
        const test::run_result r = run(c.args);
        EXPECT_EQ(r.out, banner + c.summary) << testing::PrintToString(c.args);
        EXPECT_EQ(r.status, 0);
        // Both cases write p.png, and their colours differ, so a preview left over from the first
        // run would fail the second.
        const test::decoded_png png = test::decode_png(test::read_file(dir / "p.png"));
        ASSERT_EQ(png.width, frame_width);
        ASSERT_EQ(png.height, frame_height);
        EXPECT_EQ(png.bit_depth, 8);
        // Three bytes a pixel in red, green, blue order, the layout in which decode_png returns
        // its rgb data.
        std::vector<std::uint8_t> expected;
        for (std::size_t i = 0; i < frame_pixels; ++i)
            expected.insert(expected.end(), c.pixel.begin(), c.pixel.end());
        EXPECT_TRUE(png.rgb == expected) << testing::PrintToString(c.args);
    }
    EXPECT_EQ(test::list_dir(dir.path()),
              (std::vector<std::string>{"grey.raw", "p.png", "tint.raw", "zel_flat.raw"}));
}

TEST_F(Zelflat, RefusesAPreviewNameTakenByAnotherFileAndWritesNeitherFile) {
    const std::vector<std::uint8_t> grey = even_frame(128, 128, 128);
    const std::vector<std::uint8_t> old_gains = gain_file(0x1234, 0x1234, 0x1234);
    test::write_file(dir / "grey.raw", grey);
    test::write_file(dir / "old.raw", old_gains);
    test::fs::create_hard_link(dir / "old.raw", dir / "old_link.raw");
    // Needed twice: as a preview name that is a directory, and so that folder/../x.raw in the
    // cases below is a path that resolves.
    test::fs::create_directory(dir / "folder");
    struct refusal {
        std::vector<std::string> args;
        std::string out;
    };
    // In the x.raw cases neither output exists yet, so there are no files to compare and the tool
    // has to see that two spellings lead to one place. With old_link.raw both names exist and
    // differ, and only the identity of the file gives it away.
    const refusal cases[] = {
        // The preview's name forgotten: the frame after it must stay a frame.
        {{"--preview", "grey.raw", "zel_flat.raw", "grey.raw"},
         "ERROR grey.raw exists and is not a PNG file\n"},
        {{"--preview", "folder", "zel_flat.raw", "grey.raw"},
         "ERROR folder exists and is not a PNG file\n"},
        {{"--preview", "absent/p.png", "zel_flat.raw", "grey.raw"},
         "Error opening absent/p.png for output\n"},
        // The preview named as the output: the gain file would become its own picture. A new
        // name under another spelling, an existing gain file under another name.
        {{"--preview", "x.raw", "x.raw", "grey.raw"}, "ERROR x.raw is the output file\n"},
        {{"--preview", "./x.raw", "x.raw", "grey.raw"}, "ERROR ./x.raw is the output file\n"},
        {{"--preview", "folder/../x.raw", "x.raw", "grey.raw"},
         "ERROR folder/../x.raw is the output file\n"},
        {{"--preview", "old.raw", "old.raw", "grey.raw"}, "ERROR old.raw is the output file\n"},
        {{"--preview", "old_link.raw", "old.raw", "grey.raw"},
         "ERROR old_link.raw is the output file\n"},
    };
    const std::vector<std::string> before = test::list_dir(dir.path());
    for (const refusal& c : cases) {
        const test::run_result r = run(c.args);
        EXPECT_EQ(r.out, banner + c.out) << testing::PrintToString(c.args);
        EXPECT_EQ(r.status, 1) << testing::PrintToString(c.args);
    }
    // No case may leave a zel_flat.raw or x.raw either: a bad preview name has to be found before
    // the gain file is written.
    EXPECT_EQ(test::list_dir(dir.path()), before);
    EXPECT_TRUE(test::list_dir(dir / "folder").empty());
    EXPECT_EQ(test::read_file(dir / "grey.raw"), grey);
    EXPECT_EQ(test::read_file(dir / "old.raw"), old_gains);
}

// A master dark is taken from every flat frame before anything else: the gains of flats from
// which it was subtracted by hand, and the summary says which dark.
TEST_F(Zelflat, TakesTheDarkFromEveryFlatFrame) {
    std::vector<std::uint8_t> dark(raw_frame_bytes, 6);
    // Sets 300 hot sites on a base level of 6. 2477 shares no factor with 307200, so the 300
    // positions are all different even though the product wraps round the frame about twice.
    for (std::size_t i = 0; i < 300; ++i) dark[(i * 2477) % raw_frame_bytes] = 156;
    // Three levels and three seeds make the frames differ in brightness and noise, so combining
    // them is real work and not a copy of one frame.
    std::vector<std::vector<std::uint8_t>> flats{
        chart::mosaic(chart::render_flat_target({.level = 190, .noise_sigma = 2, .seed = 1})),
        chart::mosaic(chart::render_flat_target({.level = 196, .noise_sigma = 2, .seed = 2})),
        chart::mosaic(chart::render_flat_target({.level = 187, .noise_sigma = 2, .seed = 3}))};
    test::write_file(dir / "dark.raw", dark);
    for (std::size_t f = 0; f < flats.size(); ++f) {
        // The untouched flat must be written before the loop below subtracts the dark in place;
        // after that flats[f] holds only the corrected frame.
        test::write_file(dir / ("flat" + std::to_string(f) + ".raw"), flats[f]);
        // The subtraction is done in int and stops at 0. Stored straight into a byte, a site of
        // 150 under a dark of 156 would wrap to 250 and look bright instead of black.
        for (std::size_t i = 0; i < raw_frame_bytes; ++i)
            flats[f][i] = static_cast<std::uint8_t>(std::max(0, flats[f][i] - dark[i]));
        test::write_file(dir / ("less" + std::to_string(f) + ".raw"), flats[f]);
    }
    const test::run_result by_hand = run({"by_hand.raw", "less0.raw", "less1.raw", "less2.raw"});
    ASSERT_EQ(by_hand.status, 0) << by_hand.out;
    const test::run_result r =
        run({"--dark", "dark.raw", "with_dark.raw", "flat0.raw", "flat1.raw", "flat2.raw"});
    // Apart from the names the two summaries must agree in full, reference levels, gains and
    // counts included, so the expected text is made from the first run's own output. The 23 is the
    // length of "3 frames -> by_hand.raw" and must change with that text.
    std::string expected = by_hand.out;
    expected.replace(expected.find("3 frames -> by_hand.raw"), 23,
                     "3 frames less dark dark.raw -> with_dark.raw");
    EXPECT_EQ(r.out, expected);
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(test::read_file(dir / "with_dark.raw") == test::read_file(dir / "by_hand.raw"));
    // The control run: were the dark too weak to change the gains, the comparison above would pass
    // even if --dark did nothing.
    const test::run_result plain = run({"plain.raw", "flat0.raw", "flat1.raw", "flat2.raw"});
    EXPECT_FALSE(test::read_file(dir / "plain.raw") == test::read_file(dir / "by_hand.raw"))
        << "the dark must make a difference here";
}

// A dark that cannot be used refuses the run before anything is written.
TEST_F(Zelflat, RefusesADarkFileItCannotUse) {
    test::write_file(dir / "grey.raw", even_frame(128, 128, 128));
    test::write_file(dir / "short.raw", {1});
    // One byte too long is already refused. A dark must have exactly 307200 bytes, unlike a flat
    // frame, whose extra bytes are ignored.
    test::write_file(dir / "long.raw", std::vector<std::uint8_t>(raw_frame_bytes + 1, 6));
    test::write_file(dir / "gains.raw", gain_file(1, 2, 3));
    test::fs::create_directory(dir / "folder.raw");
    struct refusal {
        std::vector<std::string> args;
        std::string out;
        int status;
    };
    // The case with only --dark short.raw gets the usage text and not a complaint about the file's
    // size: the command line is judged before any file is read.
    const refusal cases[] = {
        {{"--dark"},
         "zelflat: option '--dark' requires an argument\n"
         "Try 'zelflat --help' for more information.\n",
         2},
        {{"--dark", "short.raw"}, usage, 2},
        {{"--dark", "absent.raw", "g.raw", "grey.raw"},
         "ERROR reading absent.raw: No such file or directory\n",
         test::bad_input_status},
        {{"--dark", "short.raw", "g.raw", "grey.raw"},
         "ERROR reading short.raw: 1 bytes, a dark frame needs exactly 307200\n",
         test::bad_input_status},
        {{"--dark", "long.raw", "g.raw", "grey.raw"},
         "ERROR reading long.raw: 307201 bytes, a dark frame needs exactly 307200\n",
         test::bad_input_status},
        // A gain file given as the dark.
        {{"--dark", "gains.raw", "g.raw", "grey.raw"},
         "ERROR reading gains.raw: 1843200 bytes, a dark frame needs exactly 307200\n",
         test::bad_input_status},
    // A directory opens on POSIX systems; on Windows it does not open.
#if !defined(_WIN32)
        {{"--dark", "folder.raw", "g.raw", "grey.raw"},
         "ERROR reading folder.raw: not a regular file\n",
         test::bad_input_status},
#endif
    };
    const std::vector<std::string> before = test::list_dir(dir.path());
    for (const refusal& c : cases) {
        const test::run_result r = run(c.args);
        EXPECT_EQ(r.out, banner + c.out) << testing::PrintToString(c.args);
        EXPECT_EQ(r.status, c.status) << testing::PrintToString(c.args);
    }
    // g.raw must not appear, although grey.raw is a usable flat in each case that names it.
    EXPECT_EQ(test::list_dir(dir.path()), before);
}

// The README shows samples/flat_preview.png; it stays what zelflat makes of the sample lens:
//   zelchart flatframe flat.raw && zelflat --preview samples/flat_preview.png zel_flat.raw flat.raw
TEST_F(Zelflat, SamplePreviewIsWhatTheToolMakesOfTheSampleLens) {
    // The target's default settings are the sample lens, so changing those defaults also means
    // regenerating the sample picture.
    test::write_file(dir / "flat.raw", chart::mosaic(chart::render_flat_target({})));
    const test::run_result r = run({"--preview", "flat_preview.png", "zel_flat.raw", "flat.raw"});
    EXPECT_EQ(r.status, 0) << r.out;
    const std::vector<std::uint8_t> sample =
        test::read_file(std::string{ZEL_SOURCE_DIR} + "/samples/flat_preview.png");
    // Stops here if the sample could not be read, so that a missing file is not reported as a
    // difference in the picture.
    ASSERT_FALSE(sample.empty());
    // Compares decoded pixels, not file bytes, so a different compression of the same picture
    // still passes.
    EXPECT_TRUE(test::decode_png(test::read_file(dir / "flat_preview.png")).rgb ==
                test::decode_png(sample).rgb)
        << "regenerate samples/flat_preview.png with the commands above";
}

}  // namespace
}  // namespace zel
