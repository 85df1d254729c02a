// What only Windows does: line ends of the console in text mode, the status -1 kept whole, the
// gain file found beside the program's own file when the program was typed without a directory,
// and a batch's names as Windows has them.
#include <windows.h>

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

// A batch on Windows: names compared as the system compares them, and a list of names piped in
// the ANSI code page, as `dir /b` writes it.
class WindowsBatch : public test::converter_fixture, public ::testing::Test {
  protected:
    WindowsBatch() { put_gains(test::gain_file_of_size(0x4000, flat_field_bytes)); }

    test::run_result batch(std::vector<std::string> args, const std::string& names = "") const {
        args.insert(args.begin(), "--batch");
        test::run_options options{dir.path(), "bin/zel2rgb"};
        if (!names.empty()) {
            options.standard_input = input_dir / "names";
            test::write_file(options.standard_input, {names.begin(), names.end()});
        }
        return test::run_converter_binary(args, options);
    }
    // The picture of frame `frame` with the gains of the fixture.
    static std::vector<std::uint8_t> picture_of(const std::vector<std::uint8_t>& frame) {
        return render_rgb_rows(raw_frame{frame.data(), raw_frame_bytes},
                               flat_field(flat_field_gains, 0x4000));
    }
    std::vector<std::uint8_t> picture_at(const std::string& name) const {
        return test::decode_png(test::read_file(dir / name)).rgb;
    }

    const test::temp_dir input_dir;
    const std::vector<std::uint8_t> frame = test::frame_of_size(raw_frame_bytes);
};

TEST_F(WindowsBatch, NamesPipedInTheAnsiCodePageAreDecodedAndUtf8OnesKept) {
    const UINT code_page = GetACP();
    if (code_page == CP_UTF8) GTEST_SKIP() << "the ANSI code page is UTF-8 here";
    char encoded[16] = {};
    BOOL lost = FALSE;
    const int length = WideCharToMultiByte(code_page, WC_NO_BEST_FIT_CHARS, L"\u00e91.raw", -1,
                                           encoded, sizeof encoded, nullptr, &lost);
    if (length <= 0 || lost) GTEST_SKIP() << "no e-acute in code page " << code_page;
    const std::string e_acute = "\xc3\xa9";  // UTF-8
    const std::string alpha = "\xce\xb1";    // in no single-byte code page
    test::write_file(test::join(dir.path(), e_acute + "1.raw"), frame);
    test::write_file(test::join(dir.path(), alpha + "2.raw"), frame);

    const test::run_result r = batch({"-"}, std::string(encoded) + "\r\n" + alpha + "2.raw\r\n");
    EXPECT_EQ(r.out, test::banner + e_acute + "1.raw -> " + e_acute + "1_rgb.png : Done!\n" +
                         alpha + "2.raw -> " + alpha +
                         "2_rgb.png : Done!\n2 frames: 2 converted, 0 failed\n");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(picture_at(e_acute + "1_rgb.png"), picture_of(frame));
    EXPECT_EQ(picture_at(alpha + "2_rgb.png"), picture_of(frame));
}

// Windows drops the dot that ends a name: "frame." is the file "frame", listed again, and
// converted for each listing.
TEST_F(WindowsBatch, ANameWithATrailingDotIsTheSameFrameListedAgain) {
    test::write_file(dir / "frame", frame);
    const test::run_result r = batch({"frame", "frame."});
    EXPECT_EQ(r.out, test::banner +
                         "frame -> frame_rgb.png : Done!\nframe. -> frame_rgb.png : Done!\n"
                         "2 frames: 2 converted, 0 failed\n");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(test::list_dir(dir.path()),
              (std::vector<std::string>{"bin", "frame", "frame_rgb.png"}));
    EXPECT_EQ(picture_at("frame_rgb.png"), picture_of(frame));
}

// Names that differ in case name one file: another frame's output in other letters is claimed.
TEST_F(WindowsBatch, OutputsThatDifferOnlyInCaseAreOne) {
    const std::vector<std::uint8_t> other = test::random_frame(7);
    test::write_file(dir / "a.raw", frame);
    test::write_file(dir / "A.bin", other);
    const test::run_result r = batch({"a.raw", "A.RAW", "A.bin"});
    EXPECT_EQ(r.out, test::banner +
                         "a.raw -> a_rgb.png : Done!\nA.RAW -> A_rgb.png : Done!\n"
                         "ERROR A_rgb.png is also the output of a.raw\n"
                         "3 frames: 2 converted, 1 failed\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(picture_at("a_rgb.png"), picture_of(frame));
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
    GTEST_SKIP() << "not tested on Windows: a gain file rewritten by another process between "
                    "two reads (its stop point is SIGSTOP, which Windows lacks; the read again is "
                    "shown with a read the test build takes as changed), and a console event sent "
                    "by the console itself (GenerateConsoleCtrlEvent needs the run in a console "
                    "group of its own, which wine does not give a program under test; the "
                    "handler is shown through the test build's event)";
}

}  // namespace
}  // namespace zel
