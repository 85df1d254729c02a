// What only Windows does: line ends of the console in text mode, the status -1 kept whole, and the
// gain file found beside the program's own file when the program was typed without a directory.
#include <gtest/gtest.h>

#include <algorithm>

#include "convert/conversion.hpp"
#include "core/flat_field.hpp"
#include "reliability_support.hpp"

namespace zel {
namespace {

namespace fs = test::fs;

TEST(WindowsConsole, EndsLinesWithCrLfAsTheOriginalPrinted) {
    const test::temp_dir dir;
    test::write_file(dir / "frame.raw", test::frame_of_size(raw_frame_bytes));
    struct console_case {
        std::vector<std::string> args;
        std::string console;
        int status;
    };
    const console_case cases[] = {
        {{},
         "KAV ZEL RAW to RGB conversion tool v" ZEL_VERSION_TEXT
         "\r\n\r\nUsage: ZEL2RGB <filename.raw>\r\n",
         1},
        {{"absent.raw"},
         "KAV ZEL RAW to RGB conversion tool v" ZEL_VERSION_TEXT
         "\r\n\r\nERROR opening absent.raw\r\n",
         -1},
        {{"frame.raw"},
         "KAV ZEL RAW to RGB conversion tool v" ZEL_VERSION_TEXT
         "\r\n\r\nbin/zel_flat.raw flatfield not "
         "foundframe.raw -> frame_rgb.png : Done!",
         0},
    };
    for (const console_case& c : cases) {
        const test::run_result r = test::run_converter_binary(c.args, {dir.path(), "bin/zel2rgb"});
        EXPECT_EQ(r.console, c.console) << testing::PrintToString(c.args);
        EXPECT_EQ(r.status, c.status) << testing::PrintToString(c.args);
    }
    const test::run_result r =
        test::run_zelflat_binary({"out.raw"}, {dir.path(), "zelflat", false});
    EXPECT_EQ(r.console, "KAV ZEL flat-field calibration tool v" ZEL_VERSION_TEXT
                         "\r\n\r\nERROR no flat frames given for "
                         "out.raw\r\n");
}

TEST(WindowsStatus, MinusOneReachesTheParentWhole) {
    const test::temp_dir dir;
    const test::run_result r = test::run_converter_binary({"absent.raw"}, {dir.path(), "zel2rgb"});
    EXPECT_EQ(static_cast<unsigned>(r.status), 0xFFFFFFFFU);
}

// The program copied into tools/ and typed as "zel2rgb", as when Windows finds it in the current
// directory or on PATH; the scratch directory is the current one.
class ProgramBesideItsGains : public ::testing::Test {
  protected:
    ProgramBesideItsGains() {
        fs::create_directories(dir / "tools");
        fs::copy_file(test::utf8_path(ZEL2RGB_BINARY), dir / "tools/zel2rgb.exe");
        test::write_file(dir / "frame.raw", frame);
    }
    test::run_result run() const {
        return test::run_binary(test::utf8_of(dir / "tools/zel2rgb.exe"), {"frame.raw"},
                                {dir.path(), "zel2rgb"});
    }
    std::vector<std::uint8_t> picture() const {
        return test::decode_png(test::read_file(dir / "frame_rgb.png")).rgb;
    }
    std::vector<std::uint8_t> expected(std::uint16_t gain) const {
        return render_rgb_rows(raw_frame{frame.data(), raw_frame_bytes},
                               flat_field(flat_field_gains, gain));
    }

    test::temp_dir dir;
    const std::vector<std::uint8_t> frame = test::frame_of_size(raw_frame_bytes);
};

TEST_F(ProgramBesideItsGains, TakesTheGainFileBesideTheProgramsFileFirst) {
    test::write_file(dir / "tools/zel_flat.raw", test::gain_file_of_size(0x4000, flat_field_bytes));
    test::write_file(dir / "zel_flat.raw", test::gain_file_of_size(0x2000, flat_field_bytes));
    const test::run_result r = run();
    EXPECT_EQ(r.out, test::banner + "frame.raw -> frame_rgb.png : Done!");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(picture(), expected(0x4000));
}

TEST_F(ProgramBesideItsGains, ThenTheOneInTheCurrentDirectory) {
    test::write_file(dir / "zel_flat.raw", test::gain_file_of_size(0x2000, flat_field_bytes));
    const test::run_result r = run();
    EXPECT_EQ(r.out, test::banner + "frame.raw -> frame_rgb.png : Done!");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(picture(), expected(0x2000));
}

TEST_F(ProgramBesideItsGains, NamesTheFileItFoundInItsMessages) {
    test::write_file(dir / "tools/zel_flat.raw", test::gain_file_of_size(0x4000, 10));
    const std::string found = test::utf8_of(fs::absolute(dir / "tools/zel_flat.raw"));
    std::string shown = found;
    std::replace(shown.begin(), shown.end(), '/', '\\');
    const test::run_result r = run();
    EXPECT_EQ(r.out,
              test::banner + "ERROR reading " + shown + ": 10 bytes, a flatfield needs 1843200\n");
    EXPECT_EQ(r.status, -1);
}

// The message names the file looked for beside the program, where an installed one would be.
TEST_F(ProgramBesideItsGains, WithoutEitherSaysSoAndConvertsWithUnityGains) {
    std::string beside = test::utf8_of(fs::absolute(dir / "tools/zel_flat.raw"));
    std::replace(beside.begin(), beside.end(), '/', '\\');
    const test::run_result r = run();
    EXPECT_EQ(r.out,
              test::banner + beside + " flatfield not foundframe.raw -> frame_rgb.png : Done!");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(picture(), expected(UNITY_GAIN));
}

}  // namespace
}  // namespace zel

namespace zel {
namespace {

// A device name opens on Windows in any directory; it is no frame, and reading it could hold the
// run (CON waits for the keyboard).
TEST(WindowsDevice, IsRefusedAsAFrameWithoutBeingRead) {
    const test::temp_dir dir;
    struct device_case {
        std::vector<std::string> args;
        std::string out;
        int status;
    };
    const device_case cases[] = {
        {{"NUL"}, "ERROR reading NUL: not a regular file\n", -1},
        {{"--batch", "NUL", "nul"},
         "bin/zel_flat.raw flatfield not found\nERROR reading NUL: not a regular file\n"
         "ERROR reading nul: not a regular file\n2 frames: 0 converted, 2 failed\n",
         1},
    };
    for (const device_case& c : cases) {
        const test::run_result r = test::run_converter_binary(c.args, {dir.path(), "bin/zel2rgb"});
        EXPECT_EQ(r.out, test::banner + c.out) << c.args.front();
        EXPECT_EQ(r.status, c.status) << c.args.front();
        EXPECT_EQ(test::list_dir(dir.path()), std::vector<std::string>{}) << c.args.front();
    }
}

// What the POSIX build shows with stopped runs and signals, and wine cannot: said here, so that a
// run of the Windows tests lists it.
TEST(WindowsDevice, WhatWineCannotShow) {
    GTEST_SKIP() << "not tested on Windows: a gain file changed between two reads (its stop "
                    "point is SIGSTOP, which Windows lacks), a console event during a write "
                    "(GenerateConsoleCtrlEvent needs the run in a console group of its own; not "
                    "attempted under wine), and the retry on a sharing violation (another process "
                    "would have to let go within the half-second retry: a timing test)";
}

}  // namespace
}  // namespace zel
