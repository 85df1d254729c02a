// The built dark-frame tool run as a user runs it: exact console bytes, exit status, files left.
#include <gtest/gtest.h>

#if !defined(_WIN32)
#include <sys/stat.h>
#endif

#include "core/frame.hpp"
#include "reliability_support.hpp"
#include "support.hpp"

namespace zel {
namespace {

const std::string banner = "KAV ZEL dark-frame calibration tool v0.3b\n\n";
const std::string usage =
    "Usage: ZELDARK [--replace] <master_dark.raw> <dark.raw> [<dark.raw> ...]\n";

// A dark frame at `level` with a few sites set apart: site i at values[i].
std::vector<std::uint8_t> dark_frame(std::uint8_t level, const std::vector<std::uint8_t>& values) {
    std::vector<std::uint8_t> frame(raw_frame_bytes, level);
    std::copy(values.begin(), values.end(), frame.begin());
    return frame;
}

class Zeldark : public ::testing::Test {
  protected:
    test::run_result run(const std::vector<std::string>& args) {
        return test::run_binary(ZELDARK_BINARY, args, {dir.path(), "zeldark"});
    }
    test::temp_dir dir;
};

// Usage errors on standard error with status 2; the help and the licence are CommandLine's.
TEST_F(Zeldark, RefusesACommandLineItCannotUse) {
    const std::string try_help = "Try 'zeldark --help' for more information.\n";
    struct option_case {
        std::vector<std::string> args;
        std::string err;
    };
    const option_case cases[] = {
        {{}, usage},
        {{"--replace"}, usage},
        // An output name like an option is a mistake; ./-name names such a file.
        {{"-x", "d.raw"}, "zeldark: invalid option -- 'x'\n" + try_help},
        {{"--replace=yes", "m.raw", "d.raw"},
         "zeldark: option '--replace' doesn't allow an argument\n" + try_help},
        {{"-", "d.raw"}, usage},
    };
    for (const option_case& c : cases) {
        const test::run_result r =
            test::run_binary(ZELDARK_BINARY, c.args, {dir.path(), "zeldark", false, {}, true});
        EXPECT_EQ(r.out, banner) << testing::PrintToString(c.args);
        EXPECT_EQ(r.err, c.err) << testing::PrintToString(c.args);
        EXPECT_EQ(r.status, 2) << testing::PrintToString(c.args);
    }
    EXPECT_TRUE(test::list_dir(dir.path()).empty());
}

// Sites 0..3 differ between the frames: the median of each, the mean of the middle two rounded
// half up for an even count; every other site stays at the frames' level.
TEST_F(Zeldark, WritesEachSitesMedianAndASummaryLine) {
    test::write_file(dir / "a.raw", dark_frame(6, {10, 0, 200, 7}));
    test::write_file(dir / "b.raw", dark_frame(6, {11, 3, 100, 8}));
    test::write_file(dir / "c.raw", dark_frame(6, {30, 9, 150, 6}));
    test::write_file(dir / "d.raw", dark_frame(6, {12, 4, 120, 9}));
    struct median_case {
        std::vector<std::string> args;
        std::vector<std::uint8_t> sites;  // of the master, sites 0..3
        std::string summary;
    };
    // Means: 6 + (sum of the first four sites - 24) / 307200.
    const median_case cases[] = {
        {{"one.raw", "a.raw"},
         {10, 0, 200, 7},
         "1 frame -> one.raw : mean 6.0, max 200, 1 hot site (above 14.0)\n"},
        {{"odd.raw", "a.raw", "b.raw", "c.raw"},
         {11, 3, 150, 7},
         "3 frames -> odd.raw : mean 6.0, max 150, 1 hot site (above 14.0)\n"},
        // (10 + 11) / 2 = 10.5 -> 11; (0 + 3) / 2 -> 2; (100 + 200) / 2 = 150; (7 + 8) / 2 -> 8.
        {{"two.raw", "a.raw", "b.raw"},
         {11, 2, 150, 8},
         "2 frames -> two.raw : mean 6.0, max 150, 1 hot site (above 14.0)\n"},
        // Middle two: 11, 12 -> 12; 3, 4 -> 4; 120, 150 -> 135; 7, 8 -> 8.
        {{"four.raw", "a.raw", "b.raw", "c.raw", "d.raw"},
         {12, 4, 135, 8},
         "4 frames -> four.raw : mean 6.0, max 135, 1 hot site (above 14.0)\n"},
    };
    for (const median_case& c : cases) {
        const test::run_result r = run(c.args);
        EXPECT_EQ(r.out, banner + c.summary) << testing::PrintToString(c.args);
        EXPECT_EQ(r.status, 0);
        EXPECT_TRUE(test::read_file(dir / c.args[0]) == dark_frame(6, c.sites)) << c.args[0];
    }
    EXPECT_EQ(test::list_dir(dir.path()),
              (std::vector<std::string>{"a.raw", "b.raw", "c.raw", "d.raw", "four.raw", "odd.raw",
                                        "one.raw", "two.raw"}));
}

TEST_F(Zeldark, RefusesWhatItCannotUseAndLeavesEverythingAsItWas) {
    const std::vector<std::uint8_t> a = dark_frame(6, {10});
    test::write_file(dir / "a.raw", a);
    test::write_file(dir / "short.raw", {1, 2});
    test::write_file(dir / "old.raw", dark_frame(9, {}));
    test::fs::create_hard_link(dir / "old.raw", dir / "old_link.raw");
    test::fs::create_directory(dir / "folder.raw");
    struct refusal {
        std::vector<std::string> args;
        std::string out;
        int status;
    };
    const refusal cases[] = {
        {{"m.raw"}, "ERROR no dark frames given for m.raw\n", 2},
        {{"--replace", "m.raw"}, "ERROR no dark frames given for m.raw\n", 2},
        // The output name forgotten: `zeldark dark*.raw` must not replace the first dark frame.
        {{"a.raw", "short.raw"}, "ERROR a.raw exists; --replace replaces it\n", 1},
        {{"old.raw", "a.raw"}, "ERROR old.raw exists; --replace replaces it\n", 1},
        {{"folder.raw", "a.raw"}, "ERROR folder.raw exists; --replace replaces it\n", 1},
        {{"--replace", "old.raw", "a.raw", "old_link.raw"},
         "ERROR old_link.raw is the output file\n",
         1},
        {{"--replace", "old.raw", "./old.raw"}, "ERROR ./old.raw is the output file\n", 1},
        {{"m.raw", "a.raw", "absent.raw"},
         "ERROR opening absent.raw: No such file or directory\n",
         test::bad_input_status},
        {{"m.raw", "a.raw", "short.raw"},
         "ERROR reading short.raw: 2 bytes, a frame needs 307200\n",
         test::bad_input_status},
        {{"absent/m.raw", "a.raw"}, "Error opening absent/m.raw for output\n", 1},
    };
    const std::vector<std::string> before = test::list_dir(dir.path());
    for (const refusal& c : cases) {
        const test::run_result r = run(c.args);
        EXPECT_EQ(r.out, banner + c.out) << testing::PrintToString(c.args);
        EXPECT_EQ(r.status, c.status) << testing::PrintToString(c.args);
    }
    EXPECT_EQ(test::list_dir(dir.path()), before);
    EXPECT_EQ(test::read_file(dir / "a.raw"), a);
    EXPECT_EQ(test::read_file(dir / "old.raw"), dark_frame(9, {}));
}

// --replace replaces an existing file, as any output here is replaced: through a temporary
// renamed over it, keeping its permission bits.
TEST_F(Zeldark, ReplacesAnEarlierMasterWhenAskedTo) {
    test::write_file(dir / "a.raw", dark_frame(6, {10}));
    test::write_file(dir / "m.raw", dark_frame(9, {}));
#if !defined(_WIN32)
    ASSERT_EQ(::chmod((dir / "m.raw").c_str(), 0640), 0);
#endif
    const test::run_result r = run({"--replace", "m.raw", "a.raw"});
    EXPECT_EQ(r.out, banner + "1 frame -> m.raw : mean 6.0, max 10, 0 hot sites (above 14.0)\n");
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(test::read_file(dir / "m.raw") == dark_frame(6, {10}));
#if !defined(_WIN32)
    struct stat status {};
    ASSERT_EQ(::stat((dir / "m.raw").c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, mode_t{0640});
#endif
    EXPECT_EQ(test::list_dir(dir.path()), (std::vector<std::string>{"a.raw", "m.raw"}));
}

#if defined(ZEL_FAULT_INJECTION) && !defined(_WIN32)
// Each step failing once: a frame that cannot be read when it is checked or when its rows are
// read at last is named, and a master that cannot be written leaves the earlier one as it was
// (all but the folder's sync, after which the new one is in place).
TEST_F(Zeldark, EveryStepThatFailsSaysSoAndLeavesTheEarlierMaster) {
    for (const char* name : {"a.raw", "b.raw", "c.raw"})
        test::write_file(dir / name, dark_frame(5, {}));
    struct fault_case {
        const char* fault;
        std::string out;
        int status;
        bool replaced;
    };
    const fault_case cases[] = {
        {"read_frame:1", "ERROR reading a.raw: Input/output error\n", 255, false},
        {"read_frame:3", "ERROR reading c.raw: Input/output error\n", 255, false},
        // The rows, read after the checks.
        {"read_frame:4", "ERROR reading a.raw: Input/output error\n", 255, false},
        {"read_frame:6", "ERROR reading c.raw: Input/output error\n", 255, false},
        {"worker", "ERROR out of memory\n", 1, false},
        {"flush", "Error writing m.raw: No space left on device\n", 1, false},
        {"sync", "Error writing m.raw: Input/output error\n", 1, false},
        {"rename", "Error writing m.raw: Permission denied\n", 1, false},
        {"sync_directory", "Error writing m.raw: Input/output error\n", 1, true},
    };
    for (const fault_case& c : cases) {
        test::write_file(dir / "m.raw", dark_frame(9, {}));
        const test::file_snapshot before = test::snapshot(dir.path());
        const test::scoped_environment fault{"ZEL_FAULT", c.fault};
        const test::run_result r = run({"--replace", "m.raw", "a.raw", "b.raw", "c.raw"});
        EXPECT_EQ(r.out, banner + c.out) << c.fault;
        EXPECT_EQ(r.status, c.status) << c.fault;
        test::file_snapshot after = test::snapshot(dir.path());
        if (c.replaced) {
            EXPECT_TRUE(after["m.raw"] == dark_frame(5, {})) << c.fault;
            after["m.raw"] = before.at("m.raw");
        }
        EXPECT_EQ(test::changes_between(before, after), "") << c.fault;
    }
}
#endif

}  // namespace
}  // namespace zel
