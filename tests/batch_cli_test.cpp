// `zel2rgb --batch` run as a script runs it: exact console bytes, exit status, and every file
// left, each PNG byte for byte the one a single run of its frame writes.
#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <csignal>
#include <functional>
#include <map>
#include <memory>
#include <thread>

#include "apps/paths.hpp"
#include "core/flat_field.hpp"
#include "reliability_support.hpp"

namespace zel {
namespace {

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
    std::snprintf(line, sizeof line, "%d frames: %d converted, %d failed\n", frames, converted,
                  failed);
    return line;
}

const std::string no_gains = "bin/zel_flat.raw flatfield not found\n";
const std::string short_frame = "ERROR reading short.raw: 100 bytes, a frame needs 307200\n";
#if defined(_WIN32)
// A directory does not open there.
const std::string unreadable = "ERROR opening folder.raw\n";
const std::string output_is_a_directory = "Error writing f1_rgb.png: Permission denied\n";
#else
const std::string unreadable = "ERROR reading folder.raw: 0 bytes, a frame needs 307200\n";
const std::string output_is_a_directory = "Error writing f1_rgb.png: Is a directory\n";
#endif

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
const std::string mixed_lines = done("f1.raw") + short_frame + done("f2.raw") +
                                "ERROR opening absent.raw\n" + done("f3.raw") + done("f4.raw") +
                                unreadable + done("f5.raw");
const std::vector<std::string> mixed_converted = {"f1.raw", "f2.raw", "f3.raw", "f4.raw", "f5.raw"};

std::vector<std::string> with(std::vector<std::string> options,
                              const std::vector<std::string>& frames) {
    options.insert(options.end(), frames.begin(), frames.end());
    return options;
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
     short_frame + "ERROR opening absent.raw\n" + unreadable + summary(8, 5, 3), 1,
     mixed_converted},
    {"names from standard input, blank and CR-ended lines skipped or cut",
     {"-"},
     done("f1.raw") + done("f2.raw") + "ERROR opening f3.raw \n" + done("f4.raw") +
         summary(4, 3, 1),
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
     "ERROR opening f1.raw\n" + summary(1, 0, 1),
     1,
     {},
     0x4000,
     std::string("f1.raw\0.x\n", 10)},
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
     [](const fs::path& dir) {
         fs::remove(dir / "bin/zel_flat.raw");
         fs::create_directory(dir / "cal");
         test::write_file(dir / "cal/g.raw", test::gain_file_of_size(0x6000, flat_field_bytes));
     }},
    {"--flat names a missing file",
     {"--flat", "none.raw", "f1.raw"},
     "none.raw flatfield not found\n" + done("f1.raw") + summary(1, 1, 0),
     0,
     {"f1.raw"},
     0},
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
    {"an unknown option",
     {"--fast", "f1.raw"},
     "ERROR unknown option --fast\n",
     test::bad_input_status,
     {}},
    {"a bad job count",
     {"--jobs", "0", "f1.raw"},
     "ERROR --jobs needs a number from 1 to 1024, not 0\n",
     test::bad_input_status,
     {}},
    {"no frames",
     {"--quiet"},
     "ERROR no frames given: their names, or - to read them from standard input\n",
     test::bad_input_status,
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
    std::size_t check_files() const {
        std::size_t outputs = 0;
        for (const std::string& name : test::list_dir(dir.path())) {
            EXPECT_EQ(name.find(".zel2rgb-"), std::string::npos) << name;
            if (name.ends_with("_rgb.png")) {
                EXPECT_EQ(test::read_file(dir / name), single_run_png("f1.raw", 0x4000)) << name;
                ++outputs;
            }
        }
        return outputs;
    }

    static constexpr int frames = 40;
    std::vector<std::string> names;
};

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

TEST_F(BatchInterrupt, ASecondSignalAbandonsTheFramesInFlight) {
    const std::unique_ptr<test::running_binary> run = start();
    ASSERT_TRUE(run->wait_for_output(" : Done!\n"));
    run->send_signal(SIGINT);
    // Two signals sent at once could arrive as one.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    run->send_signal(SIGINT);
    const test::run_result r = run->finish();
    EXPECT_EQ(r.status, 130);
    EXPECT_LT(check_files(), std::size_t{frames});
}

// `zel2rgb --batch … | head` ends the batch with the frames in flight.
TEST_F(BatchInterrupt, AConsoleThatGoesAwayLeavesNoTemporary) {
    const std::unique_ptr<test::running_binary> run = start();
    ASSERT_TRUE(run->wait_for_output(" : Done!\n"));
    run->close_output();
    EXPECT_EQ(run->finish().status, 128 + SIGPIPE);
    EXPECT_LT(check_files(), std::size_t{frames});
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
