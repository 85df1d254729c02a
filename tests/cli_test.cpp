// The built converter run as a user runs it: exact console bytes, exit status, files left.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>

#include "apps/failures.hpp"
#include "convert/conversion.hpp"
#include "core/flat_field.hpp"
#include "support.hpp"
#include "zel_version.hpp"

namespace zel {
namespace {

// Adjacent literals join at compile time, so ZEL_VERSION_TEXT has to expand to a string literal,
// and the space before it keeps it from being read as a literal suffix. The console checks below
// compare from this first byte on, so a change to the banner shows in nearly every test.
const std::string banner = "KAV ZEL RAW to RGB conversion tool v" ZEL_VERSION_TEXT "\n\n";
const std::string usage = "Usage: ZEL2RGB <filename.raw>\n";

// Fills a whole gain file with one value, low byte first: 0x4000 is stored as 00 40. The size is
// even (1843200 = 640 x 480 sites x 3 colours x 2 bytes), so the write to i + 1 stays inside the
// vector.
std::vector<std::uint8_t> gain_file(std::uint16_t gain) {
    std::vector<std::uint8_t> bytes(flat_field_bytes);
    for (std::size_t i = 0; i < bytes.size(); i += 2) {
        bytes[i] = static_cast<std::uint8_t>(gain & 0xFFU);
        bytes[i + 1] = static_cast<std::uint8_t>(gain >> 8U);
    }
    return bytes;
}

// Needs size <= bytes.size(), as nothing here checks it. Callers pass the full size less one to
// get a file that is a single byte short.
std::vector<std::uint8_t> prefix(const std::vector<std::uint8_t>& bytes, std::size_t size) {
    return {bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(size)};
}

// The one table from a failure to its message and status, as the README's tables have them:
// every row, a size past 32 bits (a dark file of 5 GB), and the words for a file's fault.
TEST(FailureTable, GivesEachFailureItsMessageAndStatus) {
    struct row {
        failure what;
        // Matters for the messages that quote a size; the other rows pass 0. Cut to 32 bits, the
        // 5000000000 of the dark frame row would print as 705032704.
        std::uint64_t bytes;
        std::string message;
        int status;
    };
    // "p" stands for the path and "R" for the system's reason, so each message shows where it
    // places them. A missing gain file has status 0 because the conversion goes on with unity
    // gains. Its message has no newline, and the progress text follows on the same line.
    const row rows[] = {
        {failure::frame_unopened, 0, "ERROR opening p\n", -1},
        {failure::frame_unreadable, 0, "ERROR reading p: R\n", -1},
        {failure::frame_short, 12, "ERROR reading p: 12 bytes, a frame needs 307200\n", -1},
        {failure::frame_is_picture, 0, "ERROR p is a PNG picture, not a raw frame\n", -1},
        {failure::gains_missing, 0, "p flatfield not found", 0},
        {failure::gains_short, 12, "ERROR reading p: 12 bytes, a flatfield needs 1843200\n", -1},
        {failure::gains_unreadable, 0, "ERROR reading p: R\n", -1},
        {failure::dark_wrong_size, 5'000'000'000,
         "ERROR reading p: 5000000000 bytes, a dark frame needs exactly 307200\n", -1},
        {failure::dark_unreadable, 0, "ERROR reading p: R\n", -1},
        {failure::output_not_picture, 0, "ERROR p exists and is not a PNG file\n", 1},
        {failure::output_unavailable, 0, "Error opening p for output", 1},
        {failure::output_unwritable, 0, "Error writing p: R\n", 1},
        {failure::png_write_struct, 0, "An internal error #1 occured.", 1},
        {failure::png_info_struct, 0, "An internal error #2 occured.", 1},
        {failure::out_of_memory, 0, "ERROR out of memory\n", 1},
    };
    for (const row& r : rows) {
        EXPECT_EQ(message_of(r.what, "p", r.bytes, "R"), r.message);
        EXPECT_EQ(status_of(r.what), r.status) << r.message;
    }
    // The error kind takes its words from the errno value, while the two kinds after it have fixed
    // words and carry 0.
    EXPECT_EQ(reason_of({file_fault::kind::error, ENOENT}), "No such file or directory");
    EXPECT_EQ(reason_of({file_fault::kind::not_regular, 0}), "not a regular file");
    EXPECT_EQ(reason_of({file_fault::kind::kept_changing, 0}), "changed while it was read");
}

// GoogleTest builds a new fixture object for each test, so every test starts with its own scratch
// directory, no gain file and the default program name.
class Converter : public ::testing::Test {
  protected:
    // The program is named as if it lived in bin/ below the scratch directory, so the gain file
    // is looked for there.
    test::run_result run(const std::vector<std::string>& args, bool unprivileged = false) {
        // The program name is read at the time of the call, so a test can assign it between runs
        // to move the place where the gains are looked for.
        return test::run_converter_binary(args, {dir.path(), program, unprivileged});
    }
    // Ends without a newline, as the converter prints it; the expected text that follows is
    // appended directly.
    std::string missing_gains() const { return "bin/zel_flat.raw flatfield not found"; }
    // Creates bin/ on first use, so a test that calls this must expect "bin" in a listing of the
    // scratch directory. A second call puts new gains in place of the old.
    void put_gains(const std::vector<std::uint8_t>& bytes) {
        test::fs::create_directories(dir / "bin");
        test::write_file(dir / "bin/zel_flat.raw", bytes);
    }

    // Relative names in the arguments resolve here, and a listing of it after a run shows what the
    // run left behind.
    test::temp_dir dir;
    // A name handed to the run and not a file in the scratch directory: bin/ does not even exist
    // there until put_gains makes it.
    std::string program = "bin/zel2rgb";
    const std::vector<std::uint8_t> frame = test::random_frame(42);
    // An earlier output; only a file that begins as a PNG file is replaced.
    const std::vector<std::uint8_t> earlier = test::png_file_bytes({'o', 'l', 'd'});
};

TEST_F(Converter, WithoutArgumentsPrintsUsage) {
    const test::run_result r = run({});
    EXPECT_EQ(r.out, banner + usage);
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(test::list_dir(dir.path()).empty());
}

// The help and the licence alone, or a file of that name; a batch's or a watch's option first is
// a usage error (status 2, on standard error). The help's text is CommandLine's.
TEST_F(Converter, HelpAndVersionEndWithSuccess) {
    struct option_case {
        std::vector<std::string> args;
        // A prefix of the output, so the rest of the help and the licence can change without
        // touching this table; the error text is compared whole.
        std::string out_start;
        std::string err;
        int status;
    };
    const std::string misplaced =
        "zel2rgb: option '--jobs' is one of --batch or --watch, which "
        "must come first\nTry 'zel2rgb --help' for more information.\n";
    // After --batch, --help and --version count even behind other options. Without it they must be
    // the sole argument: in the last row --help is taken as the frame's name, no such file exists,
    // and the run ends as for any input that cannot be opened.
    const option_case cases[] = {
        {{"-h"}, banner + usage + "       ZEL2RGB --batch", "", 0},
        {{"--help"}, banner + usage + "       ZEL2RGB --batch", "", 0},
        {{"--version"}, banner + "Copyright (c) ", "", 0},
        {{"--batch", "--jobs", "2", "--help"}, banner + usage + "       ZEL2RGB --batch", "", 0},
        {{"--batch", "--version"}, banner + "Copyright (c) ", "", 0},
        {{"--jobs", "4", "--batch", "a.raw"}, banner, misplaced, 2},
        {{"--help", "a.raw"}, banner + "ERROR opening --help\n", "", test::bad_input_status},
    };
    for (const option_case& c : cases) {
        const test::run_result r =
            test::run_converter_binary(c.args, {dir.path(), program, false, {}, true});
        EXPECT_TRUE(r.out.starts_with(c.out_start)) << r.out;
        EXPECT_EQ(r.err, c.err) << c.args.back();
        EXPECT_EQ(r.status, c.status) << c.args.back();
    }
    EXPECT_TRUE(test::list_dir(dir.path()).empty());
}

// The sizes sit at the edges: nothing, one byte, and 307199, one less than the 640 x 480 a frame
// needs.
TEST_F(Converter, RefusesInputsItCannotConvertBeforeWritingAnything) {
    test::write_file(dir / "empty.raw", {});
    test::write_file(dir / "one.raw", {1});
    test::write_file(dir / "short.raw", prefix(frame, raw_frame_bytes - 1));
    test::fs::create_directory(dir / "folder.raw");
    struct refusal {
        const char* input;
        std::string out;
    };
    const refusal cases[] = {
        {"absent.raw", "ERROR opening absent.raw\n"},
        {"empty.raw", "ERROR reading empty.raw: 0 bytes, a frame needs 307200\n"},
        {"one.raw", "ERROR reading one.raw: 1 bytes, a frame needs 307200\n"},
        {"short.raw", "ERROR reading short.raw: 307199 bytes, a frame needs 307200\n"},
    // A directory opens on POSIX systems and holds no bytes; on Windows it does not open.
#if defined(_WIN32)
        {"folder.raw", "ERROR opening folder.raw\n"},
#else
        {"folder.raw", "ERROR reading folder.raw: 0 bytes, a frame needs 307200\n"},
#endif
    };
    // Taken after the inputs are made, so the comparison at the end catches any output or
    // temporary file that a refused run leaves.
    const std::vector<std::string> before = test::list_dir(dir.path());
    for (const refusal& c : cases) {
        const test::run_result r = run({c.input});
        // There is no gain file here, yet the output lacks the message about it: the frame is
        // checked before the gains are reported on.
        EXPECT_EQ(r.out, banner + c.out) << c.input;
        EXPECT_EQ(r.status, test::bad_input_status) << c.input;
    }
    EXPECT_EQ(test::list_dir(dir.path()), before);
}

TEST_F(Converter, WithoutAGainFileSaysSoAndConvertsWithUnityGains) {
    test::write_file(dir / "frame.raw", frame);
    // The second argument names a file that does not exist. Outside a batch it has no effect on
    // the output or the status.
    const test::run_result r = run({"frame.raw", "ignored.raw"});
    EXPECT_EQ(r.out, banner + missing_gains() + "frame.raw -> frame_rgb.png : Done!");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(test::list_dir(dir.path()), (std::vector<std::string>{"frame.raw", "frame_rgb.png"}));

    const test::decoded_png png = test::decode_png(test::read_file(dir / "frame_rgb.png"));
    EXPECT_EQ(png.width, frame_width);
    EXPECT_EQ(png.height, frame_height);
    EXPECT_EQ(png.bit_depth, 8);
    EXPECT_EQ(png.colour_type, 2);
    EXPECT_EQ(png.interlace, 0);
    // IHDR first, IEND last and nothing but IDAT between them, so an added text or time chunk
    // fails here. A time stamp would also break the tests that compare whole picture files byte
    // for byte.
    for (std::size_t i = 0; i < png.chunk_types.size(); ++i) {
        const std::string& type = png.chunk_types[i];
        const std::string expected = i == 0                            ? "IHDR"
                                     : i + 1 == png.chunk_types.size() ? "IEND"
                                                                       : "IDAT";
        EXPECT_EQ(type, expected) << "chunk " << i;
    }
    // The expected pixels come from the library's own renderer, so this checks that the program
    // passes on frame and gains unchanged; the arithmetic itself is not tested here.
    EXPECT_EQ(png.rgb,
              render_rgb_rows(raw_frame{frame.data(), raw_frame_bytes}, unity_flat_field()));
}

TEST_F(Converter, AppliesTheGainFileBesideTheProgram) {
    test::write_file(dir / "frame.raw", frame);
    // Half of unity (0x8000), so a run that ignored the file would give a different picture from
    // the one expected below.
    put_gains(gain_file(0x4000));
    const test::run_result r = run({"frame.raw"});
    EXPECT_EQ(r.out, banner + "frame.raw -> frame_rgb.png : Done!");
    EXPECT_EQ(r.status, 0);
    const test::decoded_png png = test::decode_png(test::read_file(dir / "frame_rgb.png"));
    EXPECT_EQ(png.rgb, render_rgb_rows(raw_frame{frame.data(), raw_frame_bytes},
                                       flat_field(flat_field_gains, 0x4000)));
}

TEST_F(Converter, UnityGainFileAndLongerFilesGiveTheSamePicture) {
    test::write_file(dir / "frame.raw", frame);
    ASSERT_EQ(run({"frame.raw"}).status, 0);
    // Made without any gain file. Later runs write to the same name, so the bytes have to be read
    // before the next run.
    const std::vector<std::uint8_t> reference = test::read_file(dir / "frame_rgb.png");

    put_gains(gain_file(UNITY_GAIN));
    ASSERT_EQ(run({"frame.raw"}).status, 0);
    EXPECT_EQ(test::read_file(dir / "frame_rgb.png"), reference) << "0x8000 gain file";

    // Bytes past the needed size must have no effect. The tails are 0 for the gains and 0xFF for
    // the frame, values that would disturb the picture if the end of a file were used in place of
    // its start.
    std::vector<std::uint8_t> longer_gains = gain_file(UNITY_GAIN);
    longer_gains.insert(longer_gains.end(), 100, 0);
    put_gains(longer_gains);
    std::vector<std::uint8_t> longer_frame = frame;
    longer_frame.insert(longer_frame.end(), 5000, 0xFF);
    test::write_file(dir / "long.raw", longer_frame);
    ASSERT_EQ(run({"long.raw"}).status, 0);
    // The input has another name this time, so equal bytes also show that the name does not get
    // into the picture.
    EXPECT_EQ(test::read_file(dir / "long_rgb.png"), reference) << "longer frame and gain file";
}

TEST_F(Converter, RefusesAShortGainFileAndKeepsAnEarlierOutput) {
    test::write_file(dir / "frame.raw", frame);
    test::write_file(dir / "frame_rgb.png", earlier);
    // One byte short cuts the last 16-bit gain in half. Such a file stops the run, whereas an
    // absent one lets it go on with unity gains.
    put_gains(prefix(gain_file(UNITY_GAIN), flat_field_bytes - 1));
    const test::run_result r = run({"frame.raw"});
    EXPECT_EQ(
        r.out,
        banner + "ERROR reading bin/zel_flat.raw: 1843199 bytes, a flatfield needs 1843200\n");
    EXPECT_EQ(r.status, test::bad_input_status);
    EXPECT_EQ(test::read_file(dir / "frame_rgb.png"), earlier);
    // No temporary file may remain beside the untouched picture; bin is there because put_gains
    // made it.
    EXPECT_EQ(test::list_dir(dir.path()),
              (std::vector<std::string>{"bin", "frame.raw", "frame_rgb.png"}));
}

TEST_F(Converter, ReplacesAnEarlierOutputWithTheUsualPermissions) {
    test::write_file(dir / "frame.raw", frame);
#if defined(_WIN32)  // no mode bits: a new file takes its folder's inherited ACL
    test::write_file(dir / "frame_rgb.png", earlier);
    ASSERT_EQ(run({"frame.raw"}).status, 0);
    EXPECT_EQ(test::decode_png(test::read_file(dir / "frame_rgb.png")).width, frame_width);
    EXPECT_EQ(test::list_dir(dir.path()), (std::vector<std::string>{"frame.raw", "frame_rgb.png"}));
#else
    // POSIX umask reports the old mask only by setting a new one, so it is set to 0 and put back
    // at once. The converter inherits it: with 022, a new picture gets 0666 & ~022 = 0644.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    struct mode_case {
        mode_t earlier;  // 0 for no earlier output
        mode_t replaced;
    };
    // A private picture stays private, a read-only one read-only; the set-id bits never pass.
    const mode_case cases[] = {
        {0, 0666 & ~mask}, {0600, 0600}, {0444, 0444}, {0640, 0640}, {0664, 0664}, {04755, 0755},
    };
    for (const mode_case& c : cases) {
        // Each case starts without a picture, so the mode left by the case before cannot carry
        // over. In the first pass there is nothing to remove, which is not an error.
        test::fs::remove(dir / "frame_rgb.png");
        if (c.earlier != 0) {
            test::write_file(dir / "frame_rgb.png", earlier);
            // Set with chmod after the write because the umask limits the mode a file is created
            // with, but not chmod.
            ASSERT_EQ(::chmod((dir / "frame_rgb.png").c_str(), c.earlier), 0);
        }
        ASSERT_EQ(run({"frame.raw"}).status, 0) << std::oct << c.earlier;
        EXPECT_EQ(test::decode_png(test::read_file(dir / "frame_rgb.png")).width, frame_width);
        struct stat status {};
        ASSERT_EQ(::stat((dir / "frame_rgb.png").c_str(), &status), 0);
        // 07777 drops the file type and keeps the set-id and sticky bits, so a set-user-ID bit
        // that survived from 04755 would show as a mismatch.
        EXPECT_EQ(status.st_mode & 07777, c.replaced) << std::oct << c.earlier;
        EXPECT_EQ(test::list_dir(dir.path()),
                  (std::vector<std::string>{"frame.raw", "frame_rgb.png"}));
    }
    if (::geteuid() != 0) return;  // only root may give the file any group
    // An owner of -1 leaves the owner as it is and changes the group alone. The number needs no
    // entry in the group database. The next run must hand the group on to the new picture.
    ASSERT_EQ(::chown((dir / "frame_rgb.png").c_str(), static_cast<uid_t>(-1), 4242), 0);
    ASSERT_EQ(run({"frame.raw"}).status, 0);
    struct stat status {};
    ASSERT_EQ(::stat((dir / "frame_rgb.png").c_str(), &status), 0);
    EXPECT_EQ(status.st_gid, gid_t{4242});
#endif
}

// A bare name is looked up beside the executable: Installed below, on a copy of the program.
TEST_F(Converter, LooksForTheGainFileWhereTheProgramPathPoints) {
    test::write_file(dir / "frame.raw", frame);
    struct program_case {
        const char* program;
        const char* gain_path;
    };
    // The directory ends at the last slash or backslash, on POSIX systems too, and is kept as
    // typed. No gain file exists at these paths, so the message shows which one was tried.
    const program_case cases[] = {
        {"C:\\tools\\conv.exe", "C:\\tools\\zel_flat.raw"},
        {"\\conv.exe", "\\zel_flat.raw"},
        {"./bin/zel2rgb", "./bin/zel_flat.raw"},
    };
    for (const program_case& c : cases) {
        program = c.program;
        const test::run_result r = run({"frame.raw"});
        EXPECT_EQ(r.out,
                  banner + c.gain_path + " flatfield not foundframe.raw -> frame_rgb.png : Done!");
        EXPECT_EQ(r.status, 0);
    }
}

TEST_F(Converter, NamesTheOutputAfterTheInputsFileName) {
    test::fs::create_directories(dir / "data.old");
    test::fs::create_directories(dir / "in");
    struct naming_case {
        const char* input;
        const char* output;
    };
    // The extension is cut at the last dot of the file name, never at one in a directory:
    // shot.tar.raw gives shot.tar_rgb.png, and data.old/frame has nothing to cut. A backslash
    // counts as a separator even where it is an ordinary character in a name. A leading dash does
    // not make an option of a file name.
    const naming_case cases[] = {
        {"data.old/frame", "data.old/frame_rgb.png"},
        {"./frame", "./frame_rgb.png"},
        {"in/shot.tar.raw", "in/shot.tar_rgb.png"},
        {"in/dot.", "in/dot_rgb.png"},
#if defined(_WIN32)  // there a drive's root: the same directory, by a backslash
        {"data.old\\frame", "data.old\\frame_rgb.png"},
#else
        {"C:\\data.old\\frame", "C:\\data.old\\frame_rgb.png"},
#endif
        {"in/with space.raw", "in/with space_rgb.png"},
        {"in/caf\xc3\xa9.raw", "in/caf\xc3\xa9_rgb.png"},
        {"-frame.raw", "-frame_rgb.png"},
    };
    for (const naming_case& c : cases) {
        test::write_file(dir / c.input, frame);
        const test::run_result r = run({c.input});
        EXPECT_EQ(r.out, banner + missing_gains() + c.input + " -> " + c.output + " : Done!");
        EXPECT_EQ(r.status, 0) << c.input;
        EXPECT_TRUE(test::fs::exists(dir / c.output)) << c.output;
    }
    // The names that a cut at the wrong dot would give: data.old/frame cut in its directory, and
    // ./frame cut at its first character.
    EXPECT_FALSE(test::fs::exists(dir / "data_rgb.png"));
    EXPECT_FALSE(test::fs::exists(dir / "_rgb.png"));
}

TEST_F(Converter, HandlesPathsLongerThan255Characters) {
    std::string relative;
    // Four directories of 80 letters and a slash make 324 characters, 333 with frame.raw. Each
    // component stays well under the usual limit of 255 for a single name, so it is the whole path
    // that is long.
    for (int i = 0; i < 4; ++i) {
        relative += std::string(80, static_cast<char>('a' + i)) + "/";
    }
    test::fs::create_directories(dir / relative);
    const std::string input = relative + "frame.raw";
    test::write_file(dir / input, frame);
    // Makes the path of the gain file long as well. The expected output has no message about
    // missing gains, so that file must have been found.
    program = relative + "zel2rgb";
    test::write_file(dir / (relative + "zel_flat.raw"), gain_file(UNITY_GAIN));
    const test::run_result r = run({input});
    EXPECT_EQ(r.out, banner + input + " -> " + relative + "frame_rgb.png : Done!");
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(test::fs::exists(dir / (relative + "frame_rgb.png")));
}

TEST_F(Converter, ReportsAnOutputDirectoryItCannotWriteAfterConverting) {
    // Root passes over permission bits, so the run has to be made as another user; where that
    // cannot be done, the helper's text says why and the test is skipped.
    if (const std::string problem = test::unprivileged_run_problem(); !problem.empty())
        GTEST_SKIP() << problem;
    test::fs::create_directories(dir / "ro");
    test::write_file(dir / "ro/frame.raw", frame);
    // The other user must be able to enter the scratch directory and read the frame; 0555 on ro/
    // then leaves creating the output as the step that fails.
    test::fs::permissions(dir.path(), test::fs::perms(0755));
    test::fs::permissions(dir / "ro", test::fs::perms(0555));
    test::fs::permissions(dir / "ro/frame.raw", test::fs::perms(0444));
    const test::run_result r = run({"ro/frame.raw"}, true);
    EXPECT_EQ(r.out, banner + missing_gains() + "Error opening ro/frame_rgb.png for output");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(test::list_dir(dir / "ro"), (std::vector<std::string>{"frame.raw"}));
}

// Installed as `make install` or the package does it and run by its name through PATH: the gains
// beside the executable win over the installed ones under share/zel2rgb/, and both over a stray
// file in the working directory, which is still used when there are neither.
#if defined(_WIN32)
TEST(Installed, FindsTheGainsBesideTheExecutableBeforeTheWorkingDirectorys) {
    GTEST_SKIP() << "runs through a POSIX PATH search; WindowsConventions covers the lookup there";
}
#else
TEST(Installed, FindsTheGainsBesideTheExecutableBeforeTheWorkingDirectorys) {
    struct lookup_case {
        std::uint16_t beside;   // gain of the file installed beside the program, 0 for none
        std::uint16_t shared;   // of the one in the prefix's share/zel2rgb/, 0 for none
        std::uint16_t working;  // of the file in the working directory, 0 for none
        std::uint16_t applied;  // the gain the picture was divided by
    };
    // Every file has a gain of its own, so the picture tells which one was read. No file holds
    // UNITY_GAIN, which lets the checks below take that value to mean that no file was found.
    const lookup_case cases[] = {
        {0x4000, 0x3000, 0x2000, 0x4000}, {0x4000, 0, 0x2000, 0x4000}, {0, 0x3000, 0x2000, 0x3000},
        {0, 0x3000, 0, 0x3000},           {0, 0, 0x2000, 0x2000},      {0, 0, 0, UNITY_GAIN},
    };
    const std::vector<std::uint8_t> frame = test::random_frame(42);
    for (const lookup_case& c : cases) {
        // Made anew for each case, so gain files from the case before cannot be found.
        const test::temp_dir dir;
        const test::fs::path bin = dir / "prefix/bin";
        test::fs::create_directories(bin);
        test::fs::create_directory(dir / "work");
        // The lookup starts from where the executable lies, so a copy inside the scratch prefix is
        // run; the built one would search around the build directory.
        test::fs::copy_file(ZEL2RGB_BINARY, bin / "zel2rgb");
        test::write_file(dir / "work/frame.raw", frame);
        if (c.beside != 0) test::write_file(bin / "zel_flat.raw", gain_file(c.beside));
        if (c.shared != 0) {
            test::fs::create_directories(dir / "prefix/share/zel2rgb");
            test::write_file(dir / "prefix/share/zel2rgb/zel_flat.raw", gain_file(c.shared));
        }
        if (c.working != 0) test::write_file(dir / "work/zel_flat.raw", gain_file(c.working));

        const test::run_result r =
            test::run_through_path("zel2rgb", bin.string(), {"frame.raw"}, dir / "work");
        // Missing everywhere: the message names where the installed gains belong.
        const std::string missing =
            c.applied == UNITY_GAIN
                ? (dir / "prefix/share/zel2rgb/zel_flat.raw").string() + " flatfield not found"
                : "";
        EXPECT_EQ(r.out, banner + missing + "frame.raw -> frame_rgb.png : Done!")
            << c.beside << " " << c.shared;
        EXPECT_EQ(r.status, 0);
        const test::decoded_png png = test::decode_png(test::read_file(dir / "work/frame_rgb.png"));
        EXPECT_EQ(png.rgb, render_rgb_rows(raw_frame{frame.data(), raw_frame_bytes},
                                           flat_field(flat_field_gains, c.applied)))
            << "beside " << c.beside << ", shared " << c.shared << ", working " << c.working;
        // A batch looks in the same places and names the same one.
        if (c.applied == UNITY_GAIN) {
            // The picture from the single run is still there and gets replaced. Even with --quiet
            // the missing gains are reported, here followed by a newline before the summary.
            const test::run_result batch = test::run_through_path(
                "zel2rgb", bin.string(), {"--batch", "--quiet", "frame.raw"}, dir / "work");
            EXPECT_EQ(batch.out, banner + missing + "\n1 frame: 1 converted, 0 failed\n");
        }
    }
}
#endif

}  // namespace
}  // namespace zel
