// `zel2rgb --batch` run as a script runs it: exact console bytes, exit status, and every file
// left, each PNG byte for byte the one a single run of its frame writes.
#include <gtest/gtest.h>

#if !defined(_WIN32)
#include <sys/resource.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cctype>
#include <chrono>
#include <csignal>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <thread>

#include "core/flat_field.hpp"
#include "frame/paths.hpp"
#include "io/stop_handover.hpp"
#include "reliability_support.hpp"

namespace zel {
namespace {

const std::string try_help = "Try 'zel2rgb --help' for more information.\n";

namespace fs = test::fs;

// Frames "fN.raw" hold the seeded random frame N.
std::vector<std::uint8_t> frame_bytes(const std::string& name) {
    return test::random_frame(static_cast<std::uint32_t>(std::stoul(name.substr(1))));
}

// The PNG that a single run writes for frame `name` with gains `gain` beside the program (0: no
// gain file), made once per pair.
const std::vector<std::uint8_t>& single_run_png(const std::string& name, std::uint16_t gain) {
    static std::map<std::pair<std::string, std::uint16_t>, std::vector<std::uint8_t>> made;
    std::vector<std::uint8_t>& png = made[{name, gain}];
    if (png.empty()) {
        const test::temp_dir dir;
        test::write_file(dir / name, frame_bytes(name));
        fs::create_directories(dir / "bin");
        if (gain != 0) {
            test::write_file(dir / "bin/zel_flat.raw",
                             test::gain_file_of_size(gain, flat_field_bytes));
        }
        const test::run_result r = test::run_converter_binary({name}, {dir.path(), "bin/zel2rgb"});
        EXPECT_EQ(r.status, 0) << r.out;
        png = test::read_file(dir / output_name_of(name));
    }
    return png;
}

std::string done(const std::string& input) {
    std::string line = input;
    line += " -> ";
    line += output_name_of(input);
    line += " : Done!\n";
    return line;
}

std::string summary(int frames, int converted, int failed) {
    char line[80];
    std::snprintf(line, sizeof line, "%d %s: %d converted, %d failed\n", frames,
                  frames == 1 ? "frame" : "frames", converted, failed);
    return line;
}

const std::string no_gains = "bin/zel_flat.raw flatfield not found\n";
const std::string short_frame = "ERROR reading short.raw: 100 bytes, a frame needs 307200\n";
#if defined(_WIN32)
// A directory does not open there.
const std::string unreadable = "ERROR opening folder.raw: Permission denied\n";
const std::string output_is_a_directory = "Error writing f1_rgb.png: Permission denied\n";
#else
const std::string unreadable = "ERROR reading folder.raw: 0 bytes, a frame needs 307200\n";
const std::string output_is_a_directory = "Error writing f1_rgb.png: Is a directory\n";
#endif
// A batch line says why a frame could not be opened; a single run's message does not.
const std::string absent = "ERROR opening absent.raw: No such file or directory\n";
const std::string too_long = "ERROR name too long\n";
// Names of more bytes than a path may have, one below that and one at it.
const std::string longest_path(4095, 'p');
const std::string name_beyond_any_path = longest_path + "p";
// A name without a line end, longer than many reads.
const std::string endless_name(3 << 20, 'a');

using preparation = std::function<void(const fs::path& dir)>;

struct batch_case {
    const char* label;
    std::vector<std::string> args;       // behind --batch
    std::string out;                     // console after the banner
    int status;                          // as a shell sees it
    std::vector<std::string> converted;  // the frames whose PNGs the run leaves
    std::uint16_t gain = 0x4000;         // beside the program, 0 for none; what outputs used
    std::optional<std::string> standard_input = std::nullopt;
    preparation prepare = [](const fs::path&) {};
    const char* windows_skip = nullptr;  // why the case cannot be shown on Windows
};

// Frames f1 to f6, a short one and a directory in place of a frame.
void put_frames(const fs::path& dir) {
    for (const char* name : {"f1.raw", "f2.raw", "f3.raw", "f4.raw", "f5.raw", "f6.raw"}) {
        test::write_file(dir / name, frame_bytes(name));
    }
    test::write_file(dir / "short.raw", test::frame_of_size(100));
    fs::create_directory(dir / "folder.raw");
}

const std::vector<std::string> mixed = {"f1.raw", "short.raw", "f2.raw",     "absent.raw",
                                        "f3.raw", "f4.raw",    "folder.raw", "f5.raw"};
const std::string mixed_lines = done("f1.raw") + short_frame + done("f2.raw") + absent +
                                done("f3.raw") + done("f4.raw") + unreadable + done("f5.raw");
const std::vector<std::string> mixed_converted = {"f1.raw", "f2.raw", "f3.raw", "f4.raw", "f5.raw"};

// Writes `name` with the bytes of frame `source`.
void copy_frame(const fs::path& dir, const std::string& name, const std::string& source) {
    test::write_file(dir / name, frame_bytes(source));
}

std::vector<std::string> with(std::vector<std::string> options,
                              const std::vector<std::string>& frames) {
    options.insert(options.end(), frames.begin(), frames.end());
    return options;
}

// The gains of 0x6000 in cal/g.raw, none beside the program.
void gains_in_cal_only(const fs::path& dir) {
    fs::remove(dir / "bin/zel_flat.raw");
    fs::create_directory(dir / "cal");
    test::write_file(dir / "cal/g.raw", test::gain_file_of_size(0x6000, flat_field_bytes));
}

const batch_case batch_cases[] = {
    {"all good",
     {"f1.raw", "f2.raw", "f3.raw"},
     done("f1.raw") + done("f2.raw") + done("f3.raw") + summary(3, 3, 0),
     0,
     {"f1.raw", "f2.raw", "f3.raw"}},
    {"failures among good frames", mixed, mixed_lines + summary(8, 5, 3), 1, mixed_converted},
    {"one job", with({"--jobs", "1"}, mixed), mixed_lines + summary(8, 5, 3), 1, mixed_converted},
    {"more jobs than frames", with({"--jobs", "64"}, mixed), mixed_lines + summary(8, 5, 3), 1,
     mixed_converted},
    {"quiet", with({"--quiet", "--jobs", "3"}, mixed),
     short_frame + absent + unreadable + summary(8, 5, 3), 1, mixed_converted},
    {"names from standard input, blank and CR-ended lines skipped or cut",
     {"-"},
     done("f1.raw") + done("f2.raw") + "ERROR opening f3.raw : No such file or directory\n" +
         done("f4.raw") + summary(4, 3, 1),
     1,
     {"f1.raw", "f2.raw", "f4.raw"},
     0x4000,
     "f1.raw\r\n\nf2.raw\n\r\nf3.raw \n\n\nf4.raw",
     [](const fs::path&) {},
     "Windows drops a trailing space from a file name: \"f3.raw \" opens f3.raw there"},
    {"standard input among named frames",
     {"f1.raw", "-", "f4.raw"},
     done("f1.raw") + done("f2.raw") + done("f3.raw") + done("f4.raw") + summary(4, 4, 0),
     0,
     {"f1.raw", "f2.raw", "f3.raw", "f4.raw"},
     0x4000,
     "f2.raw\nf3.raw\n"},
    {"empty standard input", {"-"}, summary(0, 0, 0), 0, {}, 0x4000, ""},
    // The file system would end the name at the NUL, and its output would be f1.raw's own name.
    {"a listed name holding a NUL",
     {"-"},
     "ERROR opening f1.raw: Invalid argument\n" + summary(1, 0, 1),
     1,
     {},
     0x4000,
     std::string("f1.raw\0.x\n", 10)},
    // Refused unkept, and skipped to its line end: memory stays bounded however long it is.
    {"a name longer than any path, then more names",
     {"-"},
     too_long + done("f1.raw") + done("f2.raw") + summary(3, 2, 1),
     1,
     {"f1.raw", "f2.raw"},
     0x4000,
     endless_name + "\nf1.raw\nf2.raw\n"},
    {"a name without a line end", {"-"}, too_long + summary(1, 0, 1), 1, {}, 0x4000, endless_name},
    // The limit counts the name without the CR of its line end.
    {"names at the path limit and one beyond it",
     {"-"},
     "ERROR opening " + longest_path + ": File name too long\n" + too_long + done("f1.raw") +
         summary(3, 1, 2),
     1,
     {"f1.raw"},
     0x4000,
     longest_path + "\r\n" + name_beyond_any_path + "\r\nf1.raw",
     [](const fs::path&) {},
     "paths there may be far longer than Linux's PATH_MAX"},
    {"frames after --, one looking like an option",
     {"--", "-f6.raw"},
     done("-f6.raw") + summary(1, 1, 0),
     0,
     {"-f6.raw"},
     0x4000,
     std::nullopt,
     [](const fs::path& dir) { fs::rename(dir / "f6.raw", dir / "-f6.raw"); }},
    {"no gain file: one message, unity gains for all",
     {"f1.raw", "f2.raw"},
     no_gains + done("f1.raw") + done("f2.raw") + summary(2, 2, 0),
     0,
     {"f1.raw", "f2.raw"},
     0},
    {"gains named by --flat",
     {"--flat", "cal/g.raw", "f1.raw"},
     done("f1.raw") + summary(1, 1, 0),
     0,
     {"f1.raw"},
     0x6000,
     std::nullopt,
     gains_in_cal_only},
    // A typo in the name must not leave every picture uncorrected.
    {"--flat names a missing file: nothing converted",
     {"--flat", "none.raw", "f1.raw"},
     "ERROR reading none.raw: No such file or directory\n",
     test::bad_input_status,
     {},
     0},
    {"--flat names a file below a file: nothing converted",
     {"--flat", "f1.raw/g.raw", "f1.raw"},
     "ERROR reading f1.raw/g.raw: Not a directory\n",
     test::bad_input_status,
     {},
     0,
     std::nullopt,
     [](const fs::path&) {},
     "a name below a file is a missing file there"},
    {"--flat names a short file: nothing converted",
     {"--flat", "short.raw", "f1.raw"},
     "ERROR reading short.raw: 100 bytes, a flatfield needs 1843200\n",
     test::bad_input_status,
     {}},
    {"a short gain file beside the program: nothing converted",
     {"f1.raw"},
     "ERROR reading bin/zel_flat.raw: 1843199 bytes, a flatfield needs 1843200\n",
     test::bad_input_status,
     {},
     0x4000,
     std::nullopt,
     [](const fs::path& dir) {
         test::write_file(dir / "bin/zel_flat.raw",
                          test::gain_file_of_size(0x4000, flat_field_bytes - 1));
     }},
    {"a gain file that is a directory",
     {"f1.raw"},
     "ERROR reading bin/zel_flat.raw: not a regular file\n",
     test::bad_input_status,
     {},
     0x4000,
     std::nullopt,
     [](const fs::path& dir) {
         fs::remove(dir / "bin/zel_flat.raw");
         fs::create_directory(dir / "bin/zel_flat.raw");
     }},
    {"an output that cannot be written",
     {"f1.raw", "f2.raw"},
     output_is_a_directory + done("f2.raw") + summary(2, 1, 1),
     1,
     {"f2.raw"},
     0x4000,
     std::nullopt,
     [](const fs::path& dir) { fs::create_directory(dir / "f1_rgb.png"); }},
    // Claimed in list order, when taken from the list: the first frame keeps the output, however
    // the workers finish. f1.bin holds another frame, whose picture must not be the one left.
    {"two stems with one output: the first frame keeps it",
     {"--jobs", "3", "f1.raw", "f1.bin", "d/../f1.bin"},
     done("f1.raw") + "ERROR f1_rgb.png is also the output of f1.raw\n" +
         "ERROR d/../f1_rgb.png is also the output of f1.raw\n" + summary(3, 1, 2),
     1,
     {"f1.raw"},
     0x4000,
     std::nullopt,
     [](const fs::path& dir) {
         copy_frame(dir, "f1.bin", "f2.raw");
         fs::create_directory(dir / "d");
     }},
    // Only a file that can be a frame claims a picture: a sidecar listed first leaves it alone.
    {"a short sidecar before its frame",
     {"f1.json", "f1.raw"},
     "ERROR reading f1.json: 2 bytes, a frame needs 307200\n" + done("f1.raw") + summary(2, 1, 1),
     1,
     {"f1.raw"},
     0x4000,
     std::nullopt,
     [](const fs::path& dir) {
         test::write_file(dir / "f1.json", {'{', '}'});
     }},
    {"numbered extensions with one output",
     {"f3.001", "f3.002", "f3.003", "f3.004", "f3.005"},
     done("f3.001") + "ERROR f3_rgb.png is also the output of f3.001\n" +
         "ERROR f3_rgb.png is also the output of f3.001\n" +
         "ERROR f3_rgb.png is also the output of f3.001\n" +
         "ERROR f3_rgb.png is also the output of f3.001\n" + summary(5, 1, 4),
     1,
     {"f3.001"},
     0x4000,
     std::nullopt,
     [](const fs::path& dir) {
         for (const char* name : {"f3.001", "f3.002", "f3.003", "f3.004", "f3.005"})
             copy_frame(dir, name, "f3.raw");
     }},
    {"one frame listed under several names: converted for each",
     {"f1.raw", "./f1.raw", "d/../f1.raw", "f1.raw", "absent.raw", "absent.raw"},
     done("f1.raw") + done("./f1.raw") + done("d/../f1.raw") + done("f1.raw") + absent + absent +
         summary(6, 4, 2),
     1,
     {"f1.raw"},
     0x4000,
     std::nullopt,
     [](const fs::path& dir) { fs::create_directory(dir / "d"); }},
    // A raw frame at an output's name stays, also one that is a frame of the batch itself.
    {"raw frames at output names: kept",
     {"f1.raw", "f2.raw", "f2_rgb.png"},
     "ERROR f1_rgb.png exists and is not a PNG file\n"
     "ERROR f2_rgb.png exists and is not a PNG file\n" +
         done("f2_rgb.png") + summary(3, 1, 2),
     1,
     {"f2_rgb.png"},
     0x4000,
     std::nullopt,
     [](const fs::path& dir) {
         copy_frame(dir, "f1_rgb.png", "f4.raw");
         copy_frame(dir, "f2_rgb.png", "f2.raw");
     }},
    {"the gain file at the output's name: kept",
     {"--flat", "f1_rgb.png", "f1.raw"},
     "ERROR f1_rgb.png exists and is not a PNG file\n" + summary(1, 0, 1),
     1,
     {},
     0x4000,
     std::nullopt,
     [](const fs::path& dir) {
         test::write_file(dir / "f1_rgb.png", test::gain_file_of_size(0x4000, flat_field_bytes));
     }},
    {"an empty file and a picture at output names: replaced",
     {"f1.raw", "f2.raw"},
     done("f1.raw") + done("f2.raw") + summary(2, 2, 0),
     0,
     {"f1.raw", "f2.raw"},
     0x4000,
     std::nullopt,
     [](const fs::path& dir) {
         test::write_file(dir / "f1_rgb.png", {});
         test::write_file(dir / "f2_rgb.png", test::png_file_bytes({'o', 'l', 'd'}));
     }},
    // `zel2rgb --batch *` run twice: the pictures and the gain file are no frames.
    {"pictures and the gain file among the frames",
     {"f1.raw", "pic.raw", "small.png", "bin/zel_flat.raw", "bin/../bin/zel_flat.raw"},
     done("f1.raw") + "ERROR pic.raw is a PNG picture, not a raw frame\n" +
         "ERROR small.png is a PNG picture, not a raw frame\n" +
         "ERROR bin/zel_flat.raw is the gain file\n" +
         "ERROR bin/../bin/zel_flat.raw is the gain file\n" + summary(5, 1, 4),
     1,
     {"f1.raw"},
     0x4000,
     std::nullopt,
     [](const fs::path& dir) {
         test::write_file(dir / "pic.raw", test::png_file_bytes(frame_bytes("f5.raw")));
         test::write_file(dir / "small.png", test::png_file_bytes({1, 2, 3}));
     }},
    {"the gain file of --flat among the frames",
     {"--flat", "cal/g.raw", "f1.raw", "./cal/g.raw"},
     done("f1.raw") + "ERROR ./cal/g.raw is the gain file\n" + summary(2, 1, 1),
     1,
     {"f1.raw"},
     0x6000,
     std::nullopt,
     [](const fs::path& dir) {
         fs::create_directory(dir / "cal");
         test::write_file(dir / "cal/g.raw", test::gain_file_of_size(0x6000, flat_field_bytes));
     }},
    // One line a frame, whatever the names hold: grep and wc -l count frames. A backslash stays.
    {"control characters in names, escaped",
     {"f1\n.raw", "f2\t\r.raw", "-", "f4\\x.raw", "absent\x1b.raw"},
     "f1\\n.raw -> f1\\n_rgb.png : Done!\n"
     "f2\\t\\r.raw -> f2\\t\\r_rgb.png : Done!\n"
     "f3\\x7f\\x01.raw -> f3\\x7f\\x01_rgb.png : Done!\n" +
         done("f4\\x.raw") + "ERROR opening absent\\x1b.raw: No such file or directory\n" +
         summary(5, 4, 1),
     1,
     {"f1\n.raw", "f2\t\r.raw", "f3\x7f\x01.raw", "f4\\x.raw"},
     0x4000,
     "f3\x7f\x01.raw\n",
     [](const fs::path& dir) {
         copy_frame(dir, "f1\n.raw", "f1.raw");
         copy_frame(dir, "f2\t\r.raw", "f2.raw");
         copy_frame(dir, "f3\x7f\x01.raw", "f3.raw");
         copy_frame(dir, "f4\\x.raw", "f4.raw");
     },
     "names cannot hold control characters there"},
    {"control characters in the gain file's name, escaped",
     {"--flat", "no\tne.raw", "f1.raw"},
     "ERROR reading no\\tne.raw: No such file or directory\n",
     test::bad_input_status,
     {},
     0x4000,
     std::nullopt,
     [](const fs::path&) {},
     "names cannot hold control characters there"},
    {"an unknown option",
     {"--fast", "f1.raw"},
     "zel2rgb: unrecognized option '--fast'\n" + try_help,
     2,
     {}},
    {"a bad job count",
     {"--jobs", "0", "f1.raw"},
     "ERROR --jobs needs a number from 1 to 1024, not 0\n",
     2,
     {}},
    {"no frames",
     {"--quiet"},
     "ERROR no frames given: their names, or - to read them from standard input\n",
     2,
     {}},
    {"values behind '=' and -j",
     {"--jobs=2", "--flat=cal/g.raw", "-j", "3", "f1.raw", "f2.raw"},
     done("f1.raw") + done("f2.raw") + summary(2, 2, 0),
     0,
     {"f1.raw", "f2.raw"},
     0x6000,
     std::nullopt,
     gains_in_cal_only},
    // A newline or a CR is part of a NUL-ended name: one frame each, as find -print0 lists them.
    {"NUL-ended names from standard input",
     {"-0", "-"},
     "f1\\n.raw -> f1\\n_rgb.png : Done!\n" + done("f2.raw") +
         "ERROR opening f3.raw\\r: No such file or directory\n" + summary(3, 2, 1),
     1,
     {"f1\n.raw", "f2.raw"},
     0x4000,
     std::string("f1\n.raw\0f2.raw\0f3.raw\r\0", 22),
     [](const fs::path& dir) { copy_frame(dir, "f1\n.raw", "f1.raw"); },
     "a Windows file name cannot hold a newline"},
    {"--null, the last name without its NUL",
     {"--null", "--", "-"},
     done("f1.raw") + done("f2.raw") + summary(2, 2, 0),
     0,
     {"f1.raw", "f2.raw"},
     0x4000,
     std::string("f1.raw\0\0f2.raw", 15)},
    {"--out names a file: nothing converted",
     {"--out", "f1.raw", "f2.raw"},
     "ERROR f1.raw is not a directory\n",
     2,
     {}},
    {"--out names nothing: nothing converted",
     {"--out=pics", "--flat", "none.raw", "f1.raw"},
     "ERROR pics is not a directory\n",
     2,
     {}},
    {"--jobs= without a number",
     {"--jobs=", "f1.raw"},
     "ERROR --jobs needs a number from 1 to 1024, not \n",
     2,
     {}},
};

class BatchCommandLine : public test::converter_fixture, public ::testing::Test {};

void PrintTo(const batch_case& c, std::ostream* out) {
    *out << c.label;
}

class BatchRun : public test::converter_fixture, public ::testing::TestWithParam<batch_case> {};

TEST_P(BatchRun, PrintsALineAFrameAndWritesWhatSingleRunsWrite) {
    const batch_case& c = GetParam();
#if defined(_WIN32)
    if (c.windows_skip != nullptr) GTEST_SKIP() << c.windows_skip;
#endif
    put_frames(dir.path());
    fs::create_directory(dir / "bin");
    if (c.gain != 0) put_gains(test::gain_file_of_size(c.gain, flat_field_bytes));
    c.prepare(dir.path());
    const test::file_snapshot before = test::snapshot(dir.path());

    test::run_options options{dir.path(), "bin/zel2rgb"};
    const test::temp_dir input_dir;
    if (c.standard_input) {
        options.standard_input = input_dir / "names";
        test::write_file(options.standard_input,
                         {c.standard_input->begin(), c.standard_input->end()});
    }
    std::vector<std::string> args = {"--batch"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const test::run_result r = test::run_converter_binary(args, options);
    EXPECT_EQ(r.out, test::banner + c.out);
    EXPECT_EQ(r.status, c.status);

    test::file_snapshot expected = before;
    for (const std::string& frame : c.converted) {
        const std::vector<std::uint8_t>& png =
            single_run_png(frame == "-f6.raw" ? "f6.raw" : frame, c.gain);
        expected[output_name_of(frame)] = png;
    }
    EXPECT_EQ(test::changes_between(expected, test::snapshot(dir.path())), "");
}

INSTANTIATE_TEST_SUITE_P(Cases, BatchRun, ::testing::ValuesIn(batch_cases), [](const auto& info) {
    std::string name;
    for (const char ch : std::string(info.param.label)) {
        name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
    }
    return name;
});

#if !defined(_WIN32)
// Frames kept read-only, pictures elsewhere: the frames' folders are only read, and frames of two
// folders that want one picture are told apart within the output folder.
TEST_F(BatchCommandLine, PutsPicturesIntoTheOutputFolderAndOnlyReadsTheFrames) {
    if (const std::string problem = test::unprivileged_run_problem(); !problem.empty())
        GTEST_SKIP() << problem;
    put_gains(test::gain_file_of_size(0x4000, flat_field_bytes));
    for (const char* folder : {"ro", "ro2", "pics"}) fs::create_directory(dir / folder);
    copy_frame(dir / "ro", "f1.raw", "f1.raw");
    copy_frame(dir / "ro", "f2.raw", "f2.raw");
    copy_frame(dir / "ro", "f3.raw", "f3.raw");
    copy_frame(dir / "ro2", "f3.raw", "f4.raw");
    open_to_nobody(false);
    for (const char* folder : {"ro", "ro2"}) fs::permissions(dir / folder, fs::perms(0555));
    fs::permissions(dir / "pics", fs::perms::all);
    const test::file_snapshot frames_before = test::snapshot(dir / "ro");

    const test::run_result r = run(
        {"--batch", "--out", "pics", "ro/f1.raw", "ro/f3.raw", "ro2/f3.raw", "ro/f2.raw"}, true);
    EXPECT_EQ(r.out, test::banner + "ro/f1.raw -> pics/f1_rgb.png : Done!\n" +
                         "ro/f3.raw -> pics/f3_rgb.png : Done!\n" +
                         "ERROR pics/f3_rgb.png is also the output of ro/f3.raw\n" +
                         "ro/f2.raw -> pics/f2_rgb.png : Done!\n" + summary(4, 3, 1));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(test::changes_between(frames_before, test::snapshot(dir / "ro")), "");
    EXPECT_EQ(test::list_dir(dir / "ro2"), (std::vector<std::string>{"f3.raw"}));
    test::file_snapshot pictures;
    for (const char* frame : {"f1.raw", "f2.raw", "f3.raw"})
        pictures[output_name_of(frame)] = single_run_png(frame, 0x4000);
    EXPECT_EQ(test::changes_between(pictures, test::snapshot(dir / "pics")), "");
}

// A picture that cannot be made in a read-only folder: the batch's line says why, beside the frame
// and under --out alike; the single run's message stays as it always was.
TEST_F(BatchCommandLine, SaysWhyAnOutputCannotBeOpened) {
    if (const std::string problem = test::unprivileged_run_problem(); !problem.empty())
        GTEST_SKIP() << problem;
    put_gains(test::gain_file_of_size(0x4000, flat_field_bytes));
    fs::create_directory(dir / "ro");
    copy_frame(dir / "ro", "f1.raw", "f1.raw");
    copy_frame(dir.path(), "f1.raw", "f1.raw");
    open_to_nobody(false);
    fs::permissions(dir / "ro", fs::perms(0555));
    const std::string refused = "Error opening ro/f1_rgb.png for output";
    EXPECT_EQ(run({"--batch", "ro/f1.raw"}, true).out,
              test::banner + refused + ": Permission denied\n" + summary(1, 0, 1));
    EXPECT_EQ(run({"--batch", "--out", "ro", "f1.raw"}, true).out,
              test::banner + refused + ": Permission denied\n" + summary(1, 0, 1));
    const test::run_result single = run({"ro/f1.raw"}, true);
    EXPECT_EQ(single.out, test::banner + refused);
    EXPECT_EQ(single.status, 1);
    EXPECT_EQ(test::list_dir(dir / "ro"), std::vector<std::string>{"f1.raw"});
}

// A backslash is a byte of a POSIX name: under --out, "in/cam1\f1.raw" keeps it in its picture's
// name and is told apart from "in/f1.raw", which a picture named by what follows the '\' would
// have refused as a second frame for "pics/f1_rgb.png".
TEST_F(BatchCommandLine, UnderTheOutputFolderABackslashIsPartOfAName) {
    put_gains(test::gain_file_of_size(0x4000, flat_field_bytes));
    fs::create_directory(dir / "in");
    fs::create_directory(dir / "pics");
    copy_frame(dir / "in", "cam1\\f1.raw", "f1.raw");
    copy_frame(dir / "in", "f1.raw", "f2.raw");
    const test::run_result r = run({"--batch", "--out", "pics", "in/cam1\\f1.raw", "in/f1.raw"});
    EXPECT_EQ(r.out, test::banner + "in/cam1\\f1.raw -> pics/cam1\\f1_rgb.png : Done!\n" +
                         "in/f1.raw -> pics/f1_rgb.png : Done!\n" + summary(2, 2, 0));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(test::list_dir(dir / "pics"),
              (std::vector<std::string>{"cam1\\f1_rgb.png", "f1_rgb.png"}));
    EXPECT_EQ(test::read_file(dir / "pics/cam1\\f1_rgb.png"), single_run_png("f1.raw", 0x4000));
    EXPECT_EQ(test::read_file(dir / "pics/f1_rgb.png"), single_run_png("f2.raw", 0x4000));
}

// Forty copies of one frame, i1.raw to i40.raw, converted two at a time.
class BatchInterrupt : public test::converter_fixture, public ::testing::Test {
  protected:
    BatchInterrupt() {
        put_gains(test::gain_file_of_size(0x4000, flat_field_bytes));
        for (int n = 1; n <= frames; ++n) {
            char name[16];
            std::snprintf(name, sizeof name, "i%d.raw", n);
            names.emplace_back(name);
            test::write_file(dir / names.back(), frame_bytes("f1.raw"));
        }
    }

    std::unique_ptr<test::running_binary> start() const {
        std::vector<std::string> args = {"--batch", "--jobs", "2"};
        args.insert(args.end(), names.begin(), names.end());
        return std::make_unique<test::running_binary>(ZEL2RGB_BINARY, args,
                                                      test::run_options{dir.path(), "bin/zel2rgb"});
    }

    // Every output there is complete, and no temporary is left; how many outputs there are.
    std::size_t check_files(const fs::path& where = {}) const {
        std::size_t outputs = 0;
        for (const std::string& name : test::list_dir(dir / where)) {
            EXPECT_EQ(name.find(".zel2rgb-"), std::string::npos) << name;
            if (name.ends_with("_rgb.png")) {
                EXPECT_EQ(test::read_file(dir / where / name), single_run_png("f1.raw", 0x4000))
                    << name;
                ++outputs;
            }
        }
        return outputs;
    }

    // A batch that cannot end until the test reads its console: the frames' names are so long
    // (about 3,650 bytes, in deep directories, below the path limit) that the lines of ten
    // converted frames overfill the pipe, which the test leaves unread. Returns once that many are
    // converted; whatever a stop request asks, the batch then waits on its console with those lines
    // still to print.
    std::unique_ptr<test::running_binary> start_held() {
        held_names.clear();
        held_dir = "held";
        for (int level = 0; level < 18; ++level) held_dir /= std::string(200, char('a' + level));
        fs::create_directories(dir / held_dir);
        std::vector<std::string> args = {"--batch", "--jobs", "2"};
        for (int n = 1; n <= held_frames; ++n) {
            char name[16];
            std::snprintf(name, sizeof name, "h%d.raw", n);
            held_names.push_back((held_dir / name).string());
            fs::remove(dir / output_name_of(held_names.back()));
            if (!fs::exists(dir / held_names.back()))
                fs::create_hard_link(dir / names.front(), dir / held_names.back());
            args.push_back(held_names.back());
        }
        auto run = std::make_unique<test::running_binary>(
            ZEL2RGB_BINARY, args, test::run_options{dir.path(), "bin/zel2rgb"});
        // A Linux pipe holds 64 KiB unless it was made larger.
        const std::size_t overfilling = 65536 / done(held_names.front()).size() + 2;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (converted_held() < overfilling && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        EXPECT_GE(converted_held(), overfilling) << "the batch did not convert its first frames";
        return run;
    }

    std::size_t converted_held() const {
        std::size_t outputs = 0;
        for (const std::string& name : test::list_dir(dir / held_dir)) {
            outputs += name.ends_with("_rgb.png") ? 1 : 0;
        }
        return outputs;
    }

    // The console of the held batch up to its summary, for `converted` frames.
    std::string held_console(std::size_t converted) const {
        std::string console = test::banner;
        for (std::size_t i = 0; i < converted; ++i) console += done(held_names[i]);
        return console;
    }

    static constexpr int frames = 40;
    static constexpr int held_frames = 60;
    std::vector<std::string> names;
    fs::path held_dir;
    std::vector<std::string> held_names;
};

// Whether `signal`, sent to the process, is still waiting for one of its threads to take it.
bool signal_pending(pid_t pid, int signal) {
    char path[48];
    std::snprintf(path, sizeof path, "/proc/%d/status", static_cast<int>(pid));
    std::ifstream status(path);
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with("ShdPnd:")) {
            const unsigned long long pending = std::stoull(line.substr(7), nullptr, 16);
            return (pending >> (signal - 1) & 1U) != 0;
        }
    }
    return false;  // the process has ended
}

void wait_until_taken(const test::running_binary& run, int signal) {
    while (signal_pending(run.pid(), signal)) std::this_thread::yield();
}

TEST_F(BatchInterrupt, FramesInFlightEndAndArePrintedThenTheSummary) {
    struct signal_case {
        int signal;
        int status;
    };
    for (const signal_case c : {signal_case{SIGINT, 130}, {SIGTERM, 143}, {SIGHUP, 129}}) {
        for (const std::string& name : test::list_dir(dir.path())) {
            if (name.ends_with("_rgb.png")) fs::remove(dir / name);
        }
        const std::unique_ptr<test::running_binary> run = start();
        ASSERT_TRUE(run->wait_for_output(" : Done!\n"));
        run->send_signal(c.signal);
        const test::run_result r = run->finish();
        EXPECT_EQ(r.status, c.status) << "signal " << c.signal;

        // The frames started are the first ones, all printed and converted; the rest skipped.
        const std::size_t converted = check_files();
        ASSERT_LT(converted, std::size_t{frames}) << "the batch ended before the signal came";
        std::string expected = test::banner;
        for (std::size_t i = 0; i < converted; ++i) expected += done(names[i]);
        char summary_line[96];
        std::snprintf(summary_line, sizeof summary_line,
                      "%d frames: %zu converted, 0 failed, %zu skipped after interrupt\n", frames,
                      converted, frames - converted);
        expected += summary_line;
        EXPECT_EQ(r.out, expected) << "signal " << c.signal;
    }
}

// `timeout` signals its child and then the child's process group: the same signal twice at once.
TEST_F(BatchInterrupt, TheSameSignalTwiceAtOnceIsOneRequest) {
    for (const int signal : {SIGINT, SIGTERM}) {
        // The second signal must come well inside the window for the case to show anything; on a
        // machine too busy for that, the batch is run again.
        bool shown = false;
        for (int attempt = 0; attempt < 5 && !shown; ++attempt) {
            const std::unique_ptr<test::running_binary> run = start_held();
            run->send_signal(signal);
            wait_until_taken(*run, signal);
            const auto first = std::chrono::steady_clock::now();
            run->send_signal(signal);
            shown = std::chrono::steady_clock::now() - first < repeated_stop_window / 4;
            const test::run_result r = run->finish();
            EXPECT_EQ(r.status, 128 + signal) << "signal " << signal;
            const std::size_t converted = check_files(held_dir);
            char summary_line[96];
            std::snprintf(summary_line, sizeof summary_line,
                          "%d frames: %zu converted, 0 failed, %zu skipped after interrupt\n",
                          held_frames, converted, held_frames - converted);
            EXPECT_EQ(r.out, held_console(converted) + summary_line) << "signal " << signal;
        }
        EXPECT_TRUE(shown) << "no second signal came within a quarter of the window";
    }
}

TEST_F(BatchInterrupt, ASecondSignalAbandonsTheFramesInFlight) {
    const std::unique_ptr<test::running_binary> run = start_held();
    run->send_signal(SIGINT);
    wait_until_taken(*run, SIGINT);
    // Past the window in which a repeat counts as the first.
    std::this_thread::sleep_for(repeated_stop_window * 3);
    run->send_signal(SIGINT);
    const test::run_result r = run->finish();
    EXPECT_EQ(r.status, 130);
    // Ended at once, part way through its console: no summary.
    const std::size_t converted = check_files(held_dir);
    EXPECT_LT(converted, std::size_t{held_frames});
    EXPECT_TRUE(held_console(converted).starts_with(r.out)) << r.out.size() << " bytes";
    EXPECT_EQ(r.out.find(" frames: "), std::string::npos);
}

// `zel2rgb --batch … | head` ends the batch with the frames in flight.
TEST_F(BatchInterrupt, AConsoleThatGoesAwayLeavesNoTemporary) {
    const std::unique_ptr<test::running_binary> run = start();
    ASSERT_TRUE(run->wait_for_output(" : Done!\n"));
    run->close_output();
    EXPECT_EQ(run->finish().status, 128 + SIGPIPE);
    EXPECT_LT(check_files(), std::size_t{frames});
}

// Frames f1.raw to fN.raw and the gains beside the program.
std::vector<std::string> put_numbered_frames(const fs::path& dir, int count) {
    std::vector<std::string> names;
    for (int n = 1; n <= count; ++n) {
        char name[16];
        std::snprintf(name, sizeof name, "f%d.raw", n);
        names.emplace_back(name);
        test::write_file(dir / names.back(), frame_bytes(names.back()));
    }
    return names;
}

std::vector<std::string> batch_of(std::vector<std::string> options,
                                  const std::vector<std::string>& frames) {
    options.insert(options.begin(), "--batch");
    return with(std::move(options), frames);
}

// Descriptors closed by the caller (`zel2rgb --batch … >&-`): none may be taken by a file the run
// opens, or the console's bytes go into a picture.
struct closed_case {
    const char* label;
    std::vector<int> closed;
    bool reads_input;  // "-" among the frames
    int status;
    bool console;  // the run's console reaches the test: standard output open
};

const closed_case closed_cases[] = {
    {"standard output", {STDOUT_FILENO}, false, 1, false},
    {"standard input, names read from it", {STDIN_FILENO}, true, 0, true},
    {"standard error", {STDERR_FILENO}, false, 0, true},
    {"all three", {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}, true, 1, false},
};

TEST_F(BatchCommandLine, ClosedStandardDescriptorsTakeNoPicture) {
    put_gains(test::gain_file_of_size(0x4000, flat_field_bytes));
    const std::vector<std::string> frames = put_numbered_frames(dir.path(), 10);
    for (const closed_case& c : closed_cases) {
        // The run that went wrong put the console into some of the pictures, not all: three tries.
        for (int round = 0; round < 3; ++round) {
            std::vector<std::string> listed = frames;
            if (c.reads_input) listed.insert(listed.begin() + 5, "-");
            const test::run_result r = run(batch_of({"--jobs", "4"}, listed), {.before_exec = [&c] {
                                               for (const int fd : c.closed) ::close(fd);
                                           }});
            EXPECT_EQ(r.status, c.status) << c.label;
            std::string expected;
            if (c.console) {
                expected = test::banner;
                for (const std::string& frame : frames) expected += done(frame);
                expected += summary(10, 10, 0);
            }
            EXPECT_EQ(r.out, expected) << c.label;
            std::vector<std::string> files = {"bin"};
            for (const std::string& frame : frames) {
                files.push_back(frame);
                files.push_back(output_name_of(frame));
            }
            std::sort(files.begin(), files.end());
            EXPECT_EQ(test::list_dir(dir.path()), files) << c.label;
            for (const std::string& frame : frames) {
                EXPECT_EQ(test::read_file(dir / output_name_of(frame)),
                          single_run_png(frame, 0x4000))
                    << c.label << ": " << output_name_of(frame);
                fs::remove(dir / output_name_of(frame));
            }
        }
    }
}

// A descriptor a frame in flight: a small `ulimit -n` sizes the workers, and no frame fails for it.
TEST_F(BatchCommandLine, AFewOpenFilesAllowedStillConvertEveryFrame) {
    put_gains(test::gain_file_of_size(0x4000, flat_field_bytes));
    const std::vector<std::string> frames = put_numbered_frames(dir.path(), 20);
    for (const rlim_t files : {rlim_t{16}, rlim_t{5}}) {
        // A sanitizer checks memory through descriptors of its own, which five leave it none of.
        if (files < 16 && test::sanitized()) continue;
        const test::controlled_run limited{.before_exec =
                                               [files] {
                                                   const rlimit limit{files, files};
                                                   ::setrlimit(RLIMIT_NOFILE, &limit);
                                               },
                                           // One worker at 5: slow on a loaded machine.
                                           .timeout_seconds = 300};
        const test::run_result r = run(batch_of({"--jobs", "15"}, frames), limited);
        std::string expected = test::banner;
        for (const std::string& frame : frames) expected += done(frame);
        EXPECT_EQ(r.out, expected + summary(20, 20, 0)) << files << " open files";
        EXPECT_EQ(r.status, 0) << files << " open files";
        for (const std::string& frame : frames) {
            EXPECT_EQ(test::read_file(dir / output_name_of(frame)), single_run_png(frame, 0x4000))
                << output_name_of(frame) << " at " << files << " open files";
            fs::remove(dir / output_name_of(frame));
        }
    }
}

// Under a memory limit a worker's frame, or the name reader's, may find no memory: that frame
// fails with its line and the batch goes on to its summary; it never aborts. A run that printed
// nothing and left nothing died before the program started (the loader could not map it).
TEST_F(BatchCommandLine, EveryMemoryLimitGivesALineAFrameAndTheSummary) {
    if (test::sanitized())
        GTEST_SKIP() << "a sanitizer's shadow memory does not fit a memory limit";
    put_gains(test::gain_file_of_size(0x4000, flat_field_bytes));
    const std::vector<std::string> frames = put_numbered_frames(dir.path(), 4);
    const test::file_snapshot before = test::snapshot(dir.path());
    for (const char* jobs : {"15", "4"}) {
        for (rlim_t megabytes = 20; megabytes <= 140; megabytes += 6) {
            const rlim_t bytes = megabytes << 20;
            const test::run_result r =
                run(batch_of({"--jobs", jobs}, frames), {.before_exec = [bytes] {
                        const rlimit limit{bytes, bytes};
                        ::setrlimit(RLIMIT_AS, &limit);
                    }});
            const std::string where = std::string{jobs} + " jobs at " + std::to_string(megabytes) +
                                      " MiB: status " + std::to_string(r.status) + ", " + r.out;
            test::file_snapshot after = test::snapshot(dir.path());
            if (r.out.empty() && r.status > 128) {
                EXPECT_EQ(test::changes_between(before, after), "") << where;
                continue;  // ended before main
            }
            if (r.out == test::banner + "ERROR out of memory\n") {
                // Before any frame: the gains, or the batch's own blocks.
                EXPECT_EQ(r.status, 1) << where;
                EXPECT_EQ(test::changes_between(before, after), "") << where;
                continue;
            }
            ASSERT_TRUE(r.out.starts_with(test::banner)) << where;
            std::size_t converted = 0, lines = 0;
            for (std::size_t at = test::banner.size(), end; at < r.out.size(); at = end + 1) {
                end = r.out.find('\n', at);
                ASSERT_NE(end, std::string::npos) << where;
                const std::string line = r.out.substr(at, end - at);
                if (lines < frames.size()) {
                    const bool ok = line + "\n" == done(frames[lines]);
                    EXPECT_TRUE(ok || line == "ERROR out of memory") << where;
                    converted += ok ? 1 : 0;
                }
                ++lines;
            }
            ASSERT_EQ(lines, frames.size() + 1) << where;
            const std::size_t failed = frames.size() - converted;
            EXPECT_TRUE(
                r.out.ends_with(summary(4, static_cast<int>(converted), static_cast<int>(failed))))
                << where;
            EXPECT_EQ(r.status, failed == 0 ? 0 : 1) << where;
            for (const std::string& frame : frames) {
                const std::string output = output_name_of(frame);
                if (!after.contains(output)) continue;
                EXPECT_EQ(after[output], single_run_png(frame, 0x4000)) << where;
                after.erase(output);
                fs::remove(dir / output);
            }
            EXPECT_EQ(test::changes_between(before, after), "") << where;
        }
    }
}

// `zel2rgb --batch - </dev/zero` is one line that never ends: it is refused at once and read on
// with the memory of one path, until an interrupt ends the batch with its summary.
TEST_F(BatchCommandLine, AnEndlessNameIsReadOnInBoundedMemoryUntilAnInterrupt) {
    put_gains(test::gain_file_of_size(0x4000, flat_field_bytes));
    // Room for the batch, not for a name that grows as it is read.
    const std::string limit = test::sanitized() ? "" : "ulimit -v 400000; ";
    test::running_binary run(
        "/bin/sh",
        {"-c", limit + "exec \"$0\" --batch --jobs 1 --flat bin/zel_flat.raw -", ZEL2RGB_BINARY},
        {dir.path(), "sh", false, "/dev/zero"});
    ASSERT_TRUE(run.wait_for_output(too_long));
    // Long enough to read gigabytes; how long does not matter.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    run.send_signal(SIGINT);
    const test::run_result r = run.finish();
    EXPECT_EQ(r.out, test::banner + too_long + summary(1, 0, 1));
    EXPECT_EQ(r.status, 130);
    EXPECT_EQ(test::list_dir(dir.path()), std::vector<std::string>{"bin"});
}

#endif  // !_WIN32

// Anywhere but first, --batch is a name like any other, and a single run ignores what follows
// its frame as it always has.
TEST_F(BatchCommandLine, OnlyTheFirstArgumentMakesABatch) {
    put_frames(dir.path());
    put_gains(test::gain_file_of_size(0x4000, flat_field_bytes));
    const test::run_result single = run({"f1.raw", "--batch", "f2.raw"});
    EXPECT_EQ(single.out, test::banner + "f1.raw -> f1_rgb.png : Done!");
    EXPECT_EQ(single.status, 0);
    EXPECT_EQ(test::read_file(dir / "f1_rgb.png"), single_run_png("f1.raw", 0x4000));
    EXPECT_FALSE(fs::exists(dir / "f2_rgb.png"));
}

}  // namespace
}  // namespace zel
