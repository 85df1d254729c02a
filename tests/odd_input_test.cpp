// Hostile and odd inputs of the built program, beyond the cases of cli_test.cpp: sizes at the
// limits, files it may not read, names that trip up path handling, and concurrent runs.
#include <gtest/gtest.h>

#if !defined(_WIN32)
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <functional>

#include "convert/conversion.hpp"
#include "core/flat_field.hpp"
#include "reliability_support.hpp"

namespace zel {
namespace {

namespace fs = test::fs;

using preparation = std::function<void(const fs::path& dir)>;

struct odd_case {
    const char* label;
    std::string input;            // the argument, relative to the scratch directory
    preparation prepare;          // the files of the case
    std::string out;              // console after the banner
    int status;                   // as a shell sees it
    std::string output;           // the PNG the run leaves, empty for none
    std::uint16_t gain = 0x4000;  // of the gain file that the output's pixels were divided by
    bool as_nobody = false;
    std::vector<std::string> more_args = {};               // after the input
    std::function<void()> in_child = {};                   // limits of the run
    std::function<void(const fs::path& dir)> verify = {};  // what the files alone do not show
    const char* skip_reason = nullptr;                     // where the case cannot be made
};

constexpr const char* windows_only_skip(const char* reason) {
#if defined(_WIN32)
    return reason;
#else
    (void)reason;
    return nullptr;
#endif
}

preparation frame_file(const std::string& name, std::size_t size = raw_frame_bytes) {
    return [=](const fs::path& dir) {
        fs::create_directories(test::join(dir, name).parent_path());
        test::write_file(test::join(dir, name), test::frame_of_size(size));
    };
}

preparation gain_file(std::size_t size = flat_field_bytes) {
    return [=](const fs::path& dir) {
        fs::create_directories(dir / "bin");
        test::write_file(dir / "bin/zel_flat.raw", test::gain_file_of_size(0x4000, size));
    };
}

preparation all_of(std::vector<preparation> steps) {
    return [=](const fs::path& dir) {
        for (const preparation& step : steps) step(dir);
    };
}

preparation fifo(const std::string& name) {
#if defined(_WIN32)
    (void)name;
    return [](const fs::path&) {};
#else
    return [=](const fs::path& dir) {
        fs::create_directories((dir / name).parent_path());
        ASSERT_EQ(::mkfifo((dir / name).c_str(), 0644), 0);
    };
#endif
}

// A file that begins as a PNG file does, with `rest` behind the signature.
preparation png_file(const std::string& name, std::vector<std::uint8_t> rest) {
    return [=](const fs::path& dir) {
        test::write_file(test::join(dir, name), test::png_file_bytes(rest));
    };
}

preparation with_mode(const std::string& name, fs::perms mode) {
    return [=](const fs::path& dir) { fs::permissions(test::join(dir, name), mode); };
}

std::string done(const std::string& input, const std::string& output) {
    return input + " -> " + output + " : Done!";
}

// What a name of 256 characters fails with: wine gives the host's ENAMETOOLONG to the program as
// ERROR_PATH_NOT_FOUND.
#if defined(_WIN32)
constexpr const char* name_too_long = "No such file or directory";
#else
constexpr const char* name_too_long = "File name too long";
#endif

// What replacing a directory by a file fails with.
#if defined(_WIN32)
constexpr const char* is_a_directory = "Permission denied";
#else
constexpr const char* is_a_directory = "Is a directory";
#endif

constexpr const char* no_fifos = "FIFOs are POSIX's; Windows' named pipes have no file names";

const std::string short_gains =
    "ERROR reading bin/zel_flat.raw: 0 bytes, a flatfield needs 1843200\n";
// File names of 251 and 252 bytes: their outputs' names are 255 bytes, the limit, and 256.
const std::string longest_stem(247, 'n');
const std::string too_long_stem(248, 'n');

const odd_case odd_cases[] = {
    {"FrameAndGainFileOfExactSize", "frame.raw", all_of({frame_file("frame.raw"), gain_file()}),
     done("frame.raw", "frame_rgb.png"), 0, "frame_rgb.png"},
    {"FrameOneByteLonger", "frame.raw",
     all_of({frame_file("frame.raw", raw_frame_bytes + 1), gain_file()}),
     done("frame.raw", "frame_rgb.png"), 0, "frame_rgb.png"},
    {"GainFileOneByteLonger", "frame.raw",
     all_of({frame_file("frame.raw"), gain_file(flat_field_bytes + 1)}),
     done("frame.raw", "frame_rgb.png"), 0, "frame_rgb.png"},
    {"EmptyGainFile", "frame.raw", all_of({frame_file("frame.raw"), gain_file(0)}), short_gains,
     test::bad_input_status, ""},
    {"GainFileIsADirectory", "frame.raw",
     all_of({frame_file("frame.raw"),
             [](const fs::path& dir) { fs::create_directories(dir / "bin/zel_flat.raw"); }}),
     "ERROR reading bin/zel_flat.raw: not a regular file\n", test::bad_input_status, ""},
    {"InputWithoutReadPermission", "locked.raw",
     all_of({frame_file("locked.raw"), gain_file(), with_mode("locked.raw", fs::perms(0200))}),
     "ERROR opening locked.raw\n", test::bad_input_status, "", 0x4000, true},
    {"SpacesInDirectoryAndName", "my frames/frame 1.raw",
     all_of({frame_file("my frames/frame 1.raw"), gain_file()}),
     done("my frames/frame 1.raw", "my frames/frame 1_rgb.png"), 0, "my frames/frame 1_rgb.png"},
    {"BytesThatAreNotUtf8",
     "\xff\xfe\x80.raw",
     all_of({frame_file("\xff\xfe\x80.raw"), gain_file()}),
     done("\xff\xfe\x80.raw", "\xff\xfe\x80_rgb.png"),
     0,
     "\xff\xfe\x80_rgb.png",
     0x4000,
     false,
     {},
     {},
     {},
     windows_only_skip("Windows names are UTF-16: bytes that are not UTF-8 name no file there")},
    {"NameOutsideTheAnsiCodePage", "\xce\xb1\xe2\x82\xac\xe6\x97\xa5.raw",
     all_of({frame_file("\xce\xb1\xe2\x82\xac\xe6\x97\xa5.raw"), gain_file()}),
     done("\xce\xb1\xe2\x82\xac\xe6\x97\xa5.raw", "\xce\xb1\xe2\x82\xac\xe6\x97\xa5_rgb.png"), 0,
     "\xce\xb1\xe2\x82\xac\xe6\x97\xa5_rgb.png"},
    {"LoneDash", "-", all_of({frame_file("-"), gain_file()}), done("-", "-_rgb.png"), 0,
     "-_rgb.png"},
    {"OptionLikeNameWithoutDot", "--verbose", all_of({frame_file("--verbose"), gain_file()}),
     done("--verbose", "--verbose_rgb.png"), 0, "--verbose_rgb.png"},
    {"DotsEverywhere", "v1.2..raw", all_of({frame_file("v1.2..raw"), gain_file()}),
     done("v1.2..raw", "v1.2._rgb.png"), 0, "v1.2._rgb.png"},
    {"OutputNameOfTheLongestAllowed", longest_stem + ".raw",
     all_of({frame_file(longest_stem + ".raw"), gain_file()}),
     done(longest_stem + ".raw", longest_stem + "_rgb.png"), 0, longest_stem + "_rgb.png"},
    {"OutputNameTooLong", too_long_stem + ".raw",
     all_of({frame_file(too_long_stem + ".raw"), gain_file()}),
     "Error writing " + too_long_stem + "_rgb.png: " + name_too_long + "\n", 1, ""},
    {"OutputNameIsADirectory", "frame.raw",
     all_of({frame_file("frame.raw"), gain_file(),
             [](const fs::path& dir) { fs::create_directory(dir / "frame_rgb.png"); }}),
     std::string{"Error writing frame_rgb.png: "} + is_a_directory + "\n", 1, ""},
    {"ReadOnlyDirectoryKeepsAnEarlierOutput", "ro/frame.raw",
     all_of({frame_file("ro/frame.raw"), gain_file(), png_file("ro/frame_rgb.png", {'o', 'l', 'd'}),
             with_mode("ro", fs::perms(0555))}),
     "Error opening ro/frame_rgb.png for output", 1, "", 0x4000, true},
    // A name mistyped, or a frame named like an output: not turned into a picture.
    {"OutputNameHoldsARawFrame", "frame.raw",
     all_of({frame_file("frame.raw"), gain_file(), frame_file("frame_rgb.png")}),
     "ERROR frame_rgb.png exists and is not a PNG file\n", 1, ""},
    {"OutputNameHoldsAnEmptyFile", "frame.raw",
     all_of({frame_file("frame.raw"), gain_file(), frame_file("frame_rgb.png", 0)}),
     done("frame.raw", "frame_rgb.png"), 0, "frame_rgb.png"},
    {"OutputNameHoldsAnEarlierPicture", "frame.raw",
     all_of({frame_file("frame.raw"), gain_file(), png_file("frame_rgb.png", {'o', 'l', 'd'})}),
     done("frame.raw", "frame_rgb.png"), 0, "frame_rgb.png"},
    // What cannot be read cannot be told to be a picture.
    {"OutputNameHoldsAPictureItMayNotRead", "frame.raw",
     all_of({frame_file("frame.raw"), gain_file(), png_file("frame_rgb.png", {'o', 'l', 'd'}),
             with_mode("frame_rgb.png", fs::perms(0200))}),
     "ERROR frame_rgb.png exists and is not a PNG file\n", 1, "", 0x4000, true},
    // An earlier run's output given as the frame, whatever its size.
    {"FrameIsAPngPicture", "frame.raw",
     all_of({png_file("frame.raw", test::frame_of_size(raw_frame_bytes)), gain_file()}),
     "ERROR frame.raw is a PNG picture, not a raw frame\n", test::bad_input_status, ""},
    {"FrameIsAShortPngPicture", "frame_rgb.png",
     all_of({png_file("frame_rgb.png", {}), gain_file()}),
     "ERROR frame_rgb.png is a PNG picture, not a raw frame\n", test::bad_input_status, ""},
    // Only the only argument is an option: here -h names the frame.
    {"DashHFollowedByAFrameIsAFileName",
     "-h",
     all_of({frame_file("frame.raw"), gain_file()}),
     "ERROR opening -h\n",
     test::bad_input_status,
     "",
     0x4000,
     false,
     {"frame.raw"}},
    // Not missing, so not unity gains: a gain file installed by root must not leave every other
    // user's pictures uncorrected.
    {"GainFileWithoutReadPermission", "frame.raw",
     all_of({frame_file("frame.raw"), gain_file(), with_mode("bin/zel_flat.raw", fs::perms(0200))}),
     "ERROR reading bin/zel_flat.raw: Permission denied\n", test::bad_input_status, "", 0x4000,
     true},
    // Opened without blocking and refused; the run's timeout turns a hang into a failure.
    {"GainFileIsAFifo",
     "frame.raw",
     all_of({frame_file("frame.raw"), fifo("bin/zel_flat.raw")}),
     "ERROR reading bin/zel_flat.raw: not a regular file\n",
     test::bad_input_status,
     "",
     0x4000,
     false,
     {},
     {},
     {},
     windows_only_skip(no_fifos)},
    {"FrameIsAFifo",
     "frame.raw",
     all_of({fifo("frame.raw"), gain_file()}),
     "ERROR reading frame.raw: not a regular file\n",
     test::bad_input_status,
     "",
     0x4000,
     false,
     {},
     {},
     {},
     windows_only_skip(no_fifos)},
#if !defined(_WIN32)
    // SIGXFSZ is ignored: the write fails and takes the ordinary path.
    {"FileSizeLimit",
     "frame.raw",
     all_of({frame_file("frame.raw"), gain_file()}),
     "Error writing frame_rgb.png: File too large\n",
     1,
     "",
     0x4000,
     false,
     {},
     [] {
         const rlimit limit{100 * 1024, 100 * 1024};
         ::setrlimit(RLIMIT_FSIZE, &limit);
     }},
#endif
    // The link is replaced as a name; the file it pointed to stays as it was.
    {"OutputNameIsASymbolicLink",
     "frame.raw",
     all_of({frame_file("frame.raw"), gain_file(),
             [](const fs::path& dir) {
                 test::write_file(dir / "target.png", {'t'});
                 fs::create_symlink("target.png", dir / "frame_rgb.png");
             }}),
     done("frame.raw", "frame_rgb.png"),
     0,
     "frame_rgb.png",
     0x4000,
     false,
     {},
     {},
     [](const fs::path& dir) { EXPECT_FALSE(fs::is_symlink(dir / "frame_rgb.png")); },
     windows_only_skip("a symbolic link needs a privilege on Windows")},
};

// Names the row in failure messages instead of dumping its bytes.
void PrintTo(const odd_case& c, std::ostream* os) {
    *os << c.label;
}

class OddInput : public test::converter_fixture, public ::testing::TestWithParam<odd_case> {};

TEST_P(OddInput, ConvertsOrRefusesWithoutTouchingOtherFiles) {
    const odd_case& c = GetParam();
    if (c.skip_reason != nullptr) GTEST_SKIP() << c.skip_reason;
    if (c.as_nobody) {
        if (const std::string problem = test::unprivileged_run_problem(); !problem.empty())
            GTEST_SKIP() << problem;
    }
    c.prepare(dir.path());
    if (c.as_nobody) open_to_nobody(false);
    test::file_snapshot before = test::snapshot(dir.path());

    std::vector<std::string> args{c.input};
    args.insert(args.end(), c.more_args.begin(), c.more_args.end());
#if defined(_WIN32)  // no case limits a Windows run
    const test::run_result r = run(args);
#else
    const test::run_result r =
        run(args, {.before_exec = c.in_child, .timeout_seconds = 20}, c.as_nobody);
#endif
    EXPECT_EQ(r.out, test::banner + c.out);
    EXPECT_EQ(r.status, c.status);
    if (c.verify) c.verify(dir.path());

    test::file_snapshot after = test::snapshot(dir.path());
    if (!c.output.empty()) {
        ASSERT_TRUE(after.contains(c.output)) << c.output;
        const test::decoded_png png = test::decode_png(after[c.output]);
        EXPECT_EQ(png.width, frame_width);
        EXPECT_EQ(png.height, frame_height);
        const std::vector<std::uint8_t> frame = test::frame_of_size(raw_frame_bytes);
        EXPECT_EQ(png.rgb, render_rgb_rows(raw_frame{frame.data(), raw_frame_bytes},
                                           flat_field(flat_field_gains, c.gain)));
        after.erase(c.output);
        before.erase(c.output);  // an earlier one, replaced
    }
    EXPECT_EQ(test::changes_between(before, after), "") << "besides the output";
}

INSTANTIATE_TEST_SUITE_P(Cases, OddInput, ::testing::ValuesIn(odd_cases),
                         [](const auto& info) { return std::string{info.param.label}; });

TEST_F(OddInput, RunsOfTheSameInputAtOnceLeaveOneCompletePicture) {
    gain_file()(dir.path());
    frame_file("frame.raw")(dir.path());
    const std::vector<std::uint8_t> frame = test::frame_of_size(raw_frame_bytes);
    const std::vector<std::uint8_t> expected = render_rgb_rows(
        raw_frame{frame.data(), raw_frame_bytes}, flat_field(flat_field_gains, 0x4000));
    const std::string program = test::utf8_of(dir / "bin/zel2rgb");
    const std::string input = test::utf8_of(dir / "frame.raw");
    const std::string output = test::utf8_of(dir / "frame_rgb.png");

    for (int round = 0; round < 5; ++round) {
        std::vector<test::started_run> children;
        for (int k = 0; k < 3; ++k)
            children.push_back(test::start_binary(ZEL2RGB_BINARY, {input}, program));
        for (const test::started_run& child : children) {
            const test::run_result r = test::finish(child);
            EXPECT_EQ(r.out, test::banner + done(input, output)) << "round " << round;
            EXPECT_EQ(r.status, 0) << "round " << round;
        }
        EXPECT_EQ(test::list_dir(dir.path()),
                  (std::vector<std::string>{"bin", "frame.raw", "frame_rgb.png"}));
        EXPECT_EQ(test::decode_png(test::read_file(output)).rgb, expected) << "round " << round;
    }
}

#if defined(_WIN32)
TEST_F(OddInput, AConsoleThatCannotBeWrittenFailsTheRun) {
    GTEST_SKIP() << "needs /dev/full for standard output; Windows has no full device";
}

TEST_F(OddInput, ClosedStandardDescriptorsTakeNoFileOfTheRun) {
    GTEST_SKIP() << "closes descriptors in the child before exec; the Windows runner starts "
                    "programs with CreateProcess and its own handles";
}

TEST_F(OddInput, SyncsTheFileBeforeTheRenameAndTheDirectoryAfter) {
    GTEST_SKIP() << "traced with strace; Windows syncs with FlushFileBuffers and the rename with "
                    "MOVEFILE_WRITE_THROUGH";
}

TEST_F(OddInput, EveryMemoryLimitEndsWithTheMessageOrAPicture) {
    GTEST_SKIP() << "limits by setrlimit(RLIMIT_AS); Windows has no such limit";
}
#else
// Standard output on a full device: the picture is written, but "Done!" is not, and the run
// must not end as a success. Both programs.
TEST_F(OddInput, AConsoleThatCannotBeWrittenFailsTheRun) {
    frame_file("frame.raw")(dir.path());
    gain_file()(dir.path());
    const test::controlled_run to_full_device{.before_exec = [] {
        const int fd = ::open("/dev/full", O_WRONLY);
        if (fd >= 0) ::dup2(fd, STDOUT_FILENO);
    }};
    ASSERT_TRUE(fs::exists("/dev/full"));
    EXPECT_EQ(run({"frame.raw"}, to_full_device).status, 1);
    EXPECT_EQ(test::decode_png(test::read_file(dir / "frame_rgb.png")).width, frame_width);
    EXPECT_EQ(run({"--version"}, to_full_device).status, 1);
    const test::run_result flat = test::run_controlled(ZELFLAT_BINARY, {"out.raw", "frame.raw"},
                                                       {dir.path(), "zelflat"}, to_full_device);
    EXPECT_EQ(flat.status, 1);
    EXPECT_EQ(fs::file_size(dir / "out.raw"), flat_field_bytes);
    // A failing run keeps its own status.
    EXPECT_EQ(run({"absent.raw"}, to_full_device).status, 255);
}

// Descriptors 0, 1 and 2 closed by the caller (`>&-`): no file of the run takes their numbers.
// With standard output closed the picture and the gain file are written whole, and the run that
// succeeded fails, since nobody saw it say so. Both programs.
TEST_F(OddInput, ClosedStandardDescriptorsTakeNoFileOfTheRun) {
    frame_file("frame.raw")(dir.path());
    gain_file()(dir.path());
    const auto closing = [](std::vector<int> fds) {
        return test::controlled_run{.before_exec = [fds] {
            for (const int fd : fds) ::close(fd);
        }};
    };
    const std::vector<std::uint8_t> frame = test::frame_of_size(raw_frame_bytes);
    const std::vector<std::uint8_t> expected = render_rgb_rows(
        raw_frame{frame.data(), raw_frame_bytes}, flat_field(flat_field_gains, 0x4000));
    const std::vector<std::string> files{"bin", "frame.raw", "frame_rgb.png"};

    const test::run_result closed_output = run({"frame.raw"}, closing({STDOUT_FILENO}));
    EXPECT_EQ(closed_output.status, 1);
    EXPECT_EQ(closed_output.out, "");
    EXPECT_EQ(test::list_dir(dir.path()), files);
    EXPECT_EQ(test::decode_png(test::read_file(dir / "frame_rgb.png")).rgb, expected);
    fs::remove(dir / "frame_rgb.png");

    const test::run_result closed_others =
        run({"frame.raw"}, closing({STDIN_FILENO, STDERR_FILENO}));
    EXPECT_EQ(closed_others.out, test::banner + done("frame.raw", "frame_rgb.png"));
    EXPECT_EQ(closed_others.status, 0);
    EXPECT_EQ(test::list_dir(dir.path()), files);
    EXPECT_EQ(test::decode_png(test::read_file(dir / "frame_rgb.png")).rgb, expected);
    fs::remove(dir / "frame_rgb.png");

    const test::run_result open_gains = test::run_controlled(
        ZELFLAT_BINARY, {"open.raw", "frame.raw"}, {dir.path(), "zelflat"}, {});
    ASSERT_EQ(open_gains.status, 0) << open_gains.out;
    for (const std::vector<int>& closed :
         {std::vector<int>{STDOUT_FILENO},
          std::vector<int>{STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}}) {
        const test::run_result flat = test::run_controlled(
            ZELFLAT_BINARY, {"closed.raw", "frame.raw"}, {dir.path(), "zelflat"}, closing(closed));
        EXPECT_EQ(flat.status, 1);
        EXPECT_EQ(flat.out, "");
        EXPECT_EQ(test::read_file(dir / "closed.raw"), test::read_file(dir / "open.raw"));
        EXPECT_EQ(test::list_dir(dir.path()),
                  (std::vector<std::string>{"bin", "closed.raw", "frame.raw", "open.raw"}));
        fs::remove(dir / "closed.raw");
    }
}

// The file's data reach the disk before the rename makes them the output, and the rename
// reaches it before "Done!": the system calls themselves, as strace sees them.
TEST_F(OddInput, SyncsTheFileBeforeTheRenameAndTheDirectoryAfter) {
    ZEL_NEEDS_TOOL(::system("strace -V >/dev/null 2>&1") == 0, "strace");
    frame_file("frame.raw")(dir.path());
    gain_file()(dir.path());
    const std::string trace = (dir / "trace").string();
    // LeakSanitizer cannot run under ptrace.
    const std::string command = "cd '" + dir.path().string() +
                                "' && ASAN_OPTIONS=detect_leaks=0 strace -f -qq -o '" + trace +
                                "' -e trace=fsync,fdatasync,rename,renameat,renameat2 '" +
                                ZEL2RGB_BINARY + "' frame.raw >/dev/null 2>&1";
    const int status = ::system(command.c_str());
    if (!fs::exists(trace) || fs::file_size(trace) == 0)
        GTEST_SKIP() << "strace cannot trace here (status " << status << ")";
    ASSERT_EQ(WEXITSTATUS(status), 0);
    std::vector<std::string> calls;
    const std::vector<std::uint8_t> bytes = test::read_file(trace);
    std::string line;
    for (const std::uint8_t byte : bytes) {
        if (byte != '\n') {
            line += char(byte);
            continue;
        }
        for (const char* call : {"fsync(", "rename"}) {
            if (line.find(call) != std::string::npos && line.find("= 0") != std::string::npos)
                calls.push_back(call);
        }
        line.clear();
    }
    EXPECT_EQ(calls, (std::vector<std::string>{"fsync(", "rename", "fsync("}));
    fs::remove(trace);
}

using test::sanitized;

// Memory limits just above what the programs need to start: where libstdc++ could not set up
// its reserve for exceptions, a failed allocation ended in std::terminate (SIGABRT) instead of
// the message. Every limit of the band, a page apart.
//
// Below some limit the system's loader cannot start the program at all: it exits 127, or dies
// by a signal while it maps the libraries or sets up the thread area. Such a run printed nothing
// and left nothing, and no code of the program ran, so it is let pass at any status. Once the
// banner is out, the run must end with the message or a whole result, and leave no temporary.
// Where the loader gives up moves with the size of the environment and with the address-space
// layout of each run, so the sweep runs a few times, with the environment the tests inherit and
// with a large one (module systems on clusters export tens of kilobytes of it).
TEST_F(OddInput, EveryMemoryLimitEndsWithTheMessageOrAPicture) {
    if (sanitized()) GTEST_SKIP() << "a sanitizer's shadow memory does not fit a memory limit";
    frame_file("frame.raw")(dir.path());
    gain_file()(dir.path());
    constexpr int sweeps = 3;
    constexpr rlim_t page = 4096, below = 64 << 10, above = 512 << 10;
    const std::string large_environment(60000, 'a');
    for (const std::string* environment :
         {static_cast<const std::string*>(nullptr), &large_environment}) {
        const auto limited = [environment](rlim_t bytes) {
            return test::controlled_run{.before_exec = [environment, bytes] {
                if (environment != nullptr) ::setenv("ZEL_TEST_LARGE", environment->c_str(), 1);
                const rlimit limit{bytes, bytes};
                ::setrlimit(RLIMIT_AS, &limit);
            }};
        };
        const char* const setting = environment != nullptr ? "a large environment" : "as inherited";
        for (const char* program : {ZEL2RGB_BINARY, ZELFLAT_BINARY}) {
            const bool converter = std::string{program} == ZEL2RGB_BINARY;
            const std::vector<std::string> args =
                converter ? std::vector<std::string>{"frame.raw"}
                          : std::vector<std::string>{"out.raw", "frame.raw"};
            const std::string banner =
                converter ? test::banner
                          : "KAV ZEL flat-field calibration tool v" ZEL_VERSION_TEXT "\n\n";
            // What the end of a successful run's console holds.
            const std::string done = converter ? "frame.raw -> frame_rgb.png : Done!" : "\n";
            const auto run_at = [&](rlim_t bytes) {
                // Standard error apart: the loader's complaint is no console of the program's.
                return test::run_controlled(program, args, {dir.path(), "bin/x", false, {}, true},
                                            limited(bytes));
            };
            // Where the program starts printing, roughly: the sweep covers a band around it.
            rlim_t low = 1 << 20, high = 64 << 20;
            ASSERT_FALSE(run_at(high).out.empty()) << program << " with " << setting;
            while (high - low > page) {
                const rlim_t middle = (low + high) / 2;
                (run_at(middle).out.empty() ? low : high) = middle;
            }
            for (int sweep = 0; sweep < sweeps; ++sweep) {
                for (rlim_t bytes = high - below; bytes < high + above; bytes += page) {
                    const test::run_result r = run_at(bytes);
                    const std::string where = std::string{program} + " with " + setting + " at " +
                                              std::to_string(bytes) + " bytes: status " +
                                              std::to_string(r.status) + ", " + r.out;
                    if (!r.out.empty()) {
                        if (r.status == 0) {
                            EXPECT_TRUE(r.out.starts_with(banner) && r.out.ends_with(done) &&
                                        r.out.find("ERROR") == std::string::npos)
                                << where;
                            if (converter) {
                                EXPECT_EQ(
                                    test::decode_png(test::read_file(dir / "frame_rgb.png")).height,
                                    frame_height)
                                    << where;
                            } else {
                                EXPECT_EQ(fs::file_size(dir / "out.raw"), flat_field_bytes)
                                    << where;
                            }
                        } else {
                            // The calibration tool says its errors on standard error.
                            EXPECT_EQ(r.out + r.err, banner + "ERROR out of memory\n") << where;
                            EXPECT_EQ(r.err, converter ? "" : "ERROR out of memory\n") << where;
                            EXPECT_EQ(r.status, 1) << where;
                        }
                    }
                    fs::remove(dir / "frame_rgb.png");
                    fs::remove(dir / "out.raw");
                    // Nothing else, whether the program ran or not: no temporary.
                    ASSERT_EQ(test::list_dir(dir.path()),
                              (std::vector<std::string>{"bin", "frame.raw"}))
                        << where;
                }
            }
        }
    }
}
#endif

}  // namespace
}  // namespace zel
