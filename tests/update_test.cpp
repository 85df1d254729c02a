// The record of what a picture was made from (its modification time, the newest of its sources'
// as they were read) and `zel2rgb --batch --update`, which converts only the frames whose
// pictures it does not show current.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/flat_field.hpp"
#include "core/frame.hpp"
#include "frame/paths.hpp"
#include "frame/picture_record.hpp"
#include "reliability_support.hpp"

namespace zel {
namespace {

namespace fs = test::fs;
using namespace std::chrono_literals;

// Times a few seconds apart, with digits below the second (in 100 ns, which Windows keeps).
// Whole seconds first, so that no digits below 100 ns are lost on the way.
const fs::file_time_type base =
    std::chrono::floor<std::chrono::seconds>(fs::file_time_type::clock::now()) - 1h;
const fs::file_time_type gains_time = base + 2500ms;
const fs::file_time_type dark_time = base + 2700ms;
const fs::file_time_type f1_time = base + 3s + 123'456'700ns;
const fs::file_time_type f2_time = base + 1s + 100ns;  // older than the gains and the dark

// A whole frame with one level in every byte, so two darks of different levels have the same size
// and differ only in content.
std::vector<std::uint8_t> dark_bytes(std::uint8_t level) {
    return std::vector<std::uint8_t>(raw_frame_bytes, level);
}

// Each expected line is built from its parts and compared as exact text. For f1.raw without a
// folder, done() gives "f1.raw -> f1_rgb.png : Done!" and a newline.
std::string line(const std::string& in, const std::string& out, const char* ending) {
    return in + " -> " + out + " : " + ending + "\n";
}
// The picture's name comes from output_name_of, declared in the program's own headers, so these
// lines follow that function's naming and do not check it independently.
std::string done(const std::string& in, const std::string& out_dir = "") {
    return line(in, output_name_of(in, out_dir), "Done!");
}
std::string current(const std::string& in, const std::string& out_dir = "") {
    return line(in, output_name_of(in, out_dir), "up to date");
}

// The wording changes with the numbers: "frame" is singular for exactly 1, and the last part is
// there only when a picture was up to date. summary(2, 1, 0, 1) gives "2 frames: 1 converted, 0
// failed, 1 up to date"; summary(1, 1, 0, 0) gives "1 frame: 1 converted, 0 failed".
std::string summary(int frames, int converted, int failed, int up_to_date) {
    std::string text = std::to_string(frames) + (frames == 1 ? " frame: " : " frames: ") +
                       std::to_string(converted) + " converted, " + std::to_string(failed) +
                       " failed";
    if (up_to_date != 0) text += ", " + std::to_string(up_to_date) + " up to date";
    return text + "\n";
}

// Expected once, before the lines of the frames, however many frames the run has.
const std::string dark_line = "dark frame dark.raw subtracted from every frame\n";

class update_fixture : public test::converter_fixture {
  protected:
    // Frames f1, f2 (and f3, unlisted), the gains beside the program and in cal/, a dark, each
    // at its own time.
    void put_sources() const {
        put_gains(test::gain_file_of_size(0x4000, flat_field_bytes));
        // The folders come first, since the second gain file is written into one and runs with
        // --out pics find the other already there.
        fs::create_directories(dir / "cal");
        fs::create_directories(dir / "pics");
        test::write_file(dir / "cal/g.raw", test::gain_file_of_size(0x6000, flat_field_bytes));
        test::write_file(dir / "dark.raw", dark_bytes(3));
        test::write_file(dir / "f1.raw", test::random_frame(1));
        test::write_file(dir / "f2.raw", test::random_frame(2));
        test::write_file(dir / "f3.raw", test::random_frame(3));
        // Times are set only after every file is written, because writing a file gives it the
        // current time. Both gain files get the same time, so expectations hold for either one.
        test::set_modified_time(dir / "bin/zel_flat.raw", gains_time);
        test::set_modified_time(dir / "cal/g.raw", gains_time);
        test::set_modified_time(dir / "dark.raw", dark_time);
        test::set_modified_time(dir / "f1.raw", f1_time);
        test::set_modified_time(dir / "f2.raw", f2_time);
        // f3 is the oldest of all. It is passed to no run; its bytes serve as the older frame that
        // replaces f1 in one case.
        test::set_modified_time(dir / "f3.raw", base);
    }

    // The newest time of a picture's sources now, `gains` only where it is there.
    fs::file_time_type newest(const std::string& frame, const std::string& gains,
                              bool with_dark) const {
        // Computed from the files as they are when called, so after a replacement it gives the new
        // time. For f2 with untouched sources it is base + 2.5 s from the gains, or base + 2.7 s
        // when the dark counts.
        fs::file_time_type time = test::modified_time(dir / frame);
        if (fs::exists(dir / gains)) time = std::max(time, test::modified_time(dir / gains));
        // Unlike the gains, the dark is not looked for first: a caller passing true must have
        // dark.raw in place.
        if (with_dark) time = std::max(time, test::modified_time(dir / "dark.raw"));
        return time;
    }

    // `input`: standard input from names.txt, which holds it.
    test::run_result batch(std::vector<std::string> args,
                           const std::optional<std::string>& input = std::nullopt) const {
        // The arguments are taken by value, so putting --batch in front leaves the caller's list,
        // often a shared table entry, as it was.
        args.insert(args.begin(), "--batch");
        // Here the input only decides whether standard input is connected to names.txt. Its text
        // is not written by this method: the caller must have put it there before the call.
        if (!input) return run(args);
        return test::run_converter_binary(args,
                                          {dir.path(), "bin/zel2rgb", false, dir / "names.txt"});
    }
};

using change = std::function<void(const fs::path& dir)>;

// One run that makes pictures, one change, and one run with --update. The gains, out_dir and dark
// fields repeat what the update arguments say, because the test does not parse those arguments; if
// they disagree, the expected times or picture names are worked out from the wrong files.
struct update_case {
    const char* label;
    std::vector<std::string> first;   // the run that made the pictures, behind --batch
    change between;                   // what changed before the run with --update
    std::vector<std::string> update;  // behind --batch
    // Compared as a whole with the run's output, and also searched by the test: a frame's "up to
    // date" line in it demands that the frame's picture was left untouched.
    std::string out;                  // after the banner
    int status = 0;
    std::string gains = "bin/zel_flat.raw";  // the run's gain file
    std::string out_dir = "";                // --out
    bool dark = false;                       // --dark dark.raw
    std::optional<std::string> input = std::nullopt;
};

void nothing(const fs::path&) {}

// Each case gets a fixture and sources of its own, so the order of the entries does not matter.
// Where names are ended by NUL, the string is given its length, 14, for two names of 6 characters
// and a NUL each; without the length it would stop after the first name.
const update_case update_cases[] = {
    {"nothing changed, with a dark",
     {"--dark", "dark.raw", "f1.raw", "f2.raw"},
     nothing,
     {"--update", "--dark", "dark.raw", "f1.raw", "f2.raw"},
     dark_line + current("f1.raw") + current("f2.raw") + summary(2, 0, 0, 2),
     0,
     "bin/zel_flat.raw",
     "",
     true},
    {"nothing changed, --flat, --out and --jobs in their other forms",
     {"--flat", "cal/g.raw", "--out", "pics", "f1.raw", "f2.raw"},
     nothing,
     {"-j", "1", "--flat=cal/g.raw", "--update", "--out=pics", "f1.raw", "f2.raw"},
     current("f1.raw", "pics") + current("f2.raw", "pics") + summary(2, 0, 0, 2),
     0,
     "cal/g.raw",
     "pics"},
    {"nothing changed, names from standard input ended by NUL",
     {"f1.raw", "f2.raw"},
     nothing,
     {"--update", "-0", "-"},
     current("f1.raw") + current("f2.raw") + summary(2, 0, 0, 2),
     0,
     "bin/zel_flat.raw",
     "",
     false,
     std::string("f1.raw\0f2.raw\0", 14)},
    {"a touched frame, quiet",
     {"f1.raw", "f2.raw"},
     [](const fs::path& dir) { test::set_modified_time(dir / "f2.raw", base + 10s); },
     {"--quiet", "--update", "f1.raw", "f2.raw"},
     summary(2, 1, 0, 1)},
    {"a touched frame",
     {"f1.raw", "f2.raw"},
     [](const fs::path& dir) { test::set_modified_time(dir / "f1.raw", base + 10s); },
     {"--update", "f1.raw", "f2.raw"},
     done("f1.raw") + current("f2.raw") + summary(2, 1, 0, 1)},
    // As `cp -p` of another frame leaves it: older than the picture.
    {"a frame replaced by an older one",
     {"f1.raw", "f2.raw"},
     [](const fs::path& dir) {
         // Not fs::copy_file: MinGW's takes any two files of a drive for one (st_ino is 0).
         test::write_file(dir / "f1.raw", test::read_file(dir / "f3.raw"));
         // With f1 at base, the newest source is the gains at base + 2.5 s, while the picture
         // still carries f1's old time, base + 3.1234567 s. The picture is newer than all its
         // sources, so a check for "older than a source" would keep it; only a comparison for
         // equality converts it.
         test::set_modified_time(dir / "f1.raw", base);
     },
     {"--update", "f1.raw", "f2.raw"},
     done("f1.raw") + current("f2.raw") + summary(2, 1, 0, 1)},
    {"a replaced gain file",
     {"f1.raw", "f2.raw"},
     [](const fs::path& dir) {
         test::write_file(dir / "bin/zel_flat.raw",
                          test::gain_file_of_size(0x5000, flat_field_bytes));
         // Later than f1 as well as f2, so both pictures fall out of date. A time between f2 and
         // f1 would leave f1's picture current, as f1 would still be its newest source.
         test::set_modified_time(dir / "bin/zel_flat.raw", base + 20s);
     },
     {"--update", "f1.raw", "f2.raw"},
     done("f1.raw") + done("f2.raw") + summary(2, 2, 0, 0)},
    {"a replaced dark",
     {"--dark", "dark.raw", "f1.raw", "f2.raw"},
     [](const fs::path& dir) {
         test::write_file(dir / "dark.raw", dark_bytes(9));
         // Set after the write, and later than both frames, so that each picture made with the
         // dark of level 3 has to be made again with that of level 9.
         test::set_modified_time(dir / "dark.raw", base + 20s);
     },
     {"--dark", "dark.raw", "--update", "f1.raw", "f2.raw"},
     dark_line + done("f1.raw") + done("f2.raw") + summary(2, 2, 0, 0),
     0,
     "bin/zel_flat.raw",
     "",
     true},
    {"another depth",
     {"f1.raw", "f2.raw"},
     nothing,
     {"--update", "--depth", "16", "f1.raw", "f2.raw"},
     done("f1.raw") + done("f2.raw") + summary(2, 2, 0, 0)},
    {"the same depth of 16 bits",
     {"--depth=16", "f1.raw", "f2.raw"},
     nothing,
     {"--update", "--depth=16", "f1.raw", "f2.raw"},
     current("f1.raw") + current("f2.raw") + summary(2, 0, 0, 2)},
    {"a missing picture",
     {"f1.raw", "f2.raw"},
     [](const fs::path& dir) { fs::remove(dir / "f1_rgb.png"); },
     {"--update", "f1.raw", "f2.raw"},
     done("f1.raw") + current("f2.raw") + summary(2, 1, 0, 1)},
    {"a truncated picture with its time",
     {"f1.raw", "f2.raw"},
     [](const fs::path& dir) {
         // Cutting the file changes its modification time, so the time is read first and put back
         // afterwards. The one missing byte at the end is then all that tells this picture from a
         // current one.
         const fs::file_time_type time = test::modified_time(dir / "f2_rgb.png");
         fs::resize_file(dir / "f2_rgb.png", fs::file_size(dir / "f2_rgb.png") - 1);
         test::set_modified_time(dir / "f2_rgb.png", time);
     },
     {"--update", "f1.raw", "f2.raw"},
     current("f1.raw") + done("f2.raw") + summary(2, 1, 0, 1)},
    {"a picture touched since",
     {"f1.raw", "f2.raw"},
     [](const fs::path& dir) { test::set_modified_time(dir / "f1_rgb.png", base + 10s); },
     {"--update", "f1.raw", "f2.raw"},
     done("f1.raw") + current("f2.raw") + summary(2, 1, 0, 1)},
    // Claims and refusals first; a frame that cannot be looked at fails as without --update.
    {"refusals and missing frames as ever",
     {"f1.raw"},
     nothing,
     {"--update", "f1.raw", "f1.bin", "absent.raw", "bin/zel_flat.raw"},
     current("f1.raw") + "ERROR opening f1.bin: No such file or directory\n" +
         "ERROR opening absent.raw: No such file or directory\n" +
         "ERROR bin/zel_flat.raw is the gain file\n" + summary(4, 0, 3, 1),
     1},
#if !defined(_WIN32)
    // A picture at its sources' time records no frame that is not a file.
    {"a frame that is a folder now at the frame's time",
     {"f1.raw", "f2.raw"},
     [](const fs::path& dir) {
         fs::remove(dir / "f2.raw");
         fs::create_directory(dir / "f2.raw");
         // The folder gets f2's time, so the times alone would still call the picture current. The
         // run must notice that the frame is not a regular file and fail on it as a batch without
         // --update does.
         test::set_modified_time(dir / "f2.raw", f2_time);
     },
     {"--update", "f1.raw", "f2.raw"},
     current("f1.raw") + "ERROR reading f2.raw: 0 bytes, a frame needs 307200\n" +
         summary(2, 0, 1, 1),
     1},
#endif
};

// GoogleTest finds this function by the argument's type and prints the label for a case; otherwise
// it would fall back to dumping the bytes of the struct.
void PrintTo(const update_case& c, std::ostream* os) {
    *os << c.label;
}

// update_fixture brings the files and the ways to run the converter, and the GoogleTest base
// brings GetParam(). They are joined here so the same sources also serve tests without parameters.
class BatchUpdate : public update_fixture, public ::testing::TestWithParam<update_case> {};

// The pictures' bytes and times.
struct picture_state {
    std::vector<std::uint8_t> bytes;
    fs::file_time_type time;
    // Equality takes both members, so a picture written again with identical bytes but another
    // time does not count as left alone.
    bool operator==(const picture_state&) const = default;
};

// The order is what makes the result meaningful: sources, first run, change, state before, run
// with --update, state after. A last run without --update then shows what a full conversion gives
// for the same sources.
TEST_P(BatchUpdate, ConvertsOnlyTheFramesWhosePicturesAreNotCurrent) {
    const update_case& c = GetParam();
    put_sources();
    const test::run_result first = batch(c.first);
    // Stops the case here, since without the first run's pictures there is nothing that could be
    // up to date.
    ASSERT_EQ(first.status, 0) << first.out;
    c.between(dir.path());
    // Called before and after the update. A frame without a picture gets no entry, so a missing
    // picture, or a frame the case never converts, is not an error in itself.
    const auto pictures = [&] {
        std::map<std::string, picture_state> found;
        for (const char* frame : {"f1.raw", "f2.raw"}) {
            const fs::path picture = dir / output_name_of(frame, c.out_dir);
            if (fs::exists(picture))
                found[frame] = {test::read_file(picture), test::modified_time(picture)};
        }
        return found;
    };
    // Written before the snapshot, so the list of names is among the files already there and not
    // something the run is blamed for.
    if (c.input) test::write_file(dir / "names.txt", {c.input->begin(), c.input->end()});
    const std::map<std::string, picture_state> before = pictures();
    const test::file_snapshot files = test::snapshot(dir.path());

    const test::run_result r = batch(c.update, c.input);
    EXPECT_EQ(r.out, test::banner + c.out);
    EXPECT_EQ(r.status, c.status);
    const std::map<std::string, picture_state> after = pictures();
    for (const auto& [frame, state] : after) {
        // A picture left alone keeps its bytes and its time; every one carries its sources'.
        if (c.out.find(current(frame, c.out_dir)) != std::string::npos) {
            // Presence is tested first because at() throws for a missing key; a picture reported
            // as current but absent before the run is then an ordinary failure naming the frame.
            EXPECT_TRUE(before.contains(frame) && before.at(frame) == state) << frame;
        }
        // Checked for converted and untouched pictures alike. The newest time is computed after
        // the run, from the sources as the case's change left them.
        EXPECT_EQ(state.time, newest(frame, c.gains, c.dark)) << frame;
    }
    if (c.out.find("Done!") == std::string::npos) {
        EXPECT_EQ(test::changes_between(files, test::snapshot(dir.path())), "");
    }
    // Byte for byte what a run without --update writes now.
    std::vector<std::string> full = c.update;
    // Everything else in the command stays the same, so depth, dark, gains and output folder match
    // the run being checked.
    std::erase(full, "--update");
    // The status is not checked, since cases with refused or unreadable frames fail here too. What
    // counts is the pictures, which this run writes over those of the run before.
    batch(full, c.input);
    for (const auto& [frame, state] : after) {
        EXPECT_EQ(state.bytes, test::read_file(dir / output_name_of(frame, c.out_dir))) << frame;
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, BatchUpdate, ::testing::ValuesIn(update_cases),
                         [](const auto& info) {
                             // GoogleTest accepts only letters, digits and underscores in these
                             // names and wants them unique. "a touched frame, quiet" becomes
                             // "a_touched_frame__quiet"; two labels that differ only in
                             // punctuation would clash.
                             std::string name = info.param.label;
                             for (char& ch : name)
                                 if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                             return name;
                         });

class UpdateCommandLine : public update_fixture, public ::testing::Test {};

// A flag: no value; a batch's alone (a watch always leaves current pictures alone).
TEST_F(UpdateCommandLine, RefusesAValueAndTheWatch) {
    put_sources();
    const test::file_snapshot files = test::snapshot(dir.path());
    // Both commands name something the converter could work on, so an unchanged folder shows that
    // the refusal comes before any conversion.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--batch", "--update=yes", "f1.raw"},
          std::vector<std::string>{"--watch", ".", "--update"}}) {
        const test::run_result r = run(args);
        // The two messages differ because the batch knows the option and rejects its value, while
        // for the watch the option does not exist at all.
        EXPECT_EQ(r.out, test::banner +
                             (args[0] == "--batch"
                                  ? "zel2rgb: option '--update' doesn't allow an argument\n"
                                  : "zel2rgb: unrecognized option '--update'\n") +
                             "Try 'zel2rgb --help' for more information.\n");
        // A wrong command line ends with 2, distinct from the 1 of a batch in which frames failed.
        EXPECT_EQ(r.status, 2);
    }
    EXPECT_EQ(test::changes_between(files, test::snapshot(dir.path())), "");
}

// The pixels are the same at every level: a picture is not made again for its level, either way.
TEST_F(UpdateCommandLine, LeavesAPictureOfAnotherCompressionLevel) {
    put_sources();
    const std::vector<std::string> frames = {"f1.raw", "f2.raw"};
    // The pairs go from one level to another in both directions, and give the option both as one
    // argument with "=" and as two, so neither the level nor its spelling can cause a conversion.
    const std::pair<std::vector<std::string>, std::vector<std::string>> runs[] = {
        {{"--compression=small"}, {"--update", "--compression", "fastest"}},
        {{"--compression", "fast"}, {"--update", "--compression=default"}},
    };
    for (const auto& [first, update] : runs) {
        // Clears the pictures of the previous pair, so that those examined were made at this
        // pair's first level. On the first pass there are none, and fs::remove then just returns
        // false.
        for (const std::string& frame : frames) fs::remove(dir / output_name_of(frame, ""));
        std::vector<std::string> args = first;
        args.insert(args.end(), frames.begin(), frames.end());
        ASSERT_EQ(batch(args).status, 0) << first.back();
        const test::file_snapshot files = test::snapshot(dir.path());
        args = update;
        args.insert(args.end(), frames.begin(), frames.end());
        const test::run_result r = batch(args);
        EXPECT_EQ(r.out,
                  test::banner + current("f1.raw") + current("f2.raw") + summary(2, 0, 0, 2));
        EXPECT_EQ(r.status, 0);
        // Besides the reported lines, the folder is compared with its state before the update, so
        // a picture quietly written again with other bytes would show.
        EXPECT_EQ(test::changes_between(files, test::snapshot(dir.path())), "") << update.back();
    }
}

class PictureTime : public update_fixture, public ::testing::Test {};

// Set on the temporary before the rename, in each form: a single run, a batch, with a dark.
TEST_F(PictureTime, IsTheNewestOfTheFrameGainsAndDarkAsRead) {
    put_sources();
    // Runs of a single frame, without --batch, come first: their pictures are the reference for
    // the batch below.
    const test::run_result one = run({"f1.raw"});
    const test::run_result two = run({"f2.raw"});
    ASSERT_EQ(one.status, 0) << one.out;
    ASSERT_EQ(two.status, 0) << two.out;
    EXPECT_EQ(test::modified_time(dir / "f1_rgb.png"), f1_time);
    // f2 is older than the gains, so its picture carries their time, base + 2.5 s, where f1's
    // keeps its own. The two frames together cover both outcomes of taking the newest.
    EXPECT_EQ(test::modified_time(dir / "f2_rgb.png"), gains_time);
    const std::vector<std::uint8_t> single_f1 = test::read_file(dir / "f1_rgb.png");
    const std::vector<std::uint8_t> single_f2 = test::read_file(dir / "f2_rgb.png");

    // Written to another folder, so the single runs' pictures stay as they are and both forms can
    // be compared for time and bytes.
    ASSERT_EQ(batch({"--out", "pics", "f1.raw", "f2.raw"}).status, 0);
    EXPECT_EQ(test::modified_time(dir / "pics/f1_rgb.png"), f1_time);
    EXPECT_EQ(test::modified_time(dir / "pics/f2_rgb.png"), gains_time);
    EXPECT_EQ(test::read_file(dir / "pics/f1_rgb.png"), single_f1);
    EXPECT_EQ(test::read_file(dir / "pics/f2_rgb.png"), single_f2);

    ASSERT_EQ(batch({"--dark", "dark.raw", "f1.raw", "f2.raw"}).status, 0);
    EXPECT_EQ(test::modified_time(dir / "f1_rgb.png"), f1_time);
    // The dark at base + 2.7 s now outranks the gains for f2, but not f1 at base + 3.1234567 s.
    EXPECT_EQ(test::modified_time(dir / "f2_rgb.png"), dark_time);
    // Unity gains for a missing gain file: no time of theirs.
    fs::remove(dir / "bin/zel_flat.raw");
    ASSERT_EQ(batch({"f2.raw"}).status, 0);
    // With neither gains nor dark, only the frame's time is left. The picture's time goes back
    // from base + 2.7 s to base + 1.0000001 s, so it is replaced outright and never kept because
    // it was later.
    EXPECT_EQ(test::modified_time(dir / "f2_rgb.png"), f2_time);
}

#if defined(ZEL_FAULT_INJECTION) && !defined(_WIN32)
// The loss the record is there for: a frame rewritten while its old bytes are converted. The
// old bytes' picture appears after the rewrite, with the old bytes' time: not current.
TEST_F(PictureTime, OfAFrameRewrittenDuringItsConversionIsTheOldOnesAndNotCurrent) {
    put_sources();
    {
        // Lives only in this inner block: the environment is restored at its end, so the second
        // run is not stopped and converts normally.
        const test::scoped_environment stop{"ZEL_FAULT", "stop_writing:1"};
        int stops = 0;
        // The callback runs while the converter is stopped, which places the rewrite after the
        // frame was read and before its picture is finished. No timing is left to chance.
        const test::run_result r = run({"--batch", "f1.raw"}, {.on_stop = [&](pid_t) {
                                           ++stops;
                                           test::write_file(dir / "f1.raw", test::random_frame(7));
                                       }});
        // If the stop never came, the frame would not have been rewritten and the checks below
        // would say nothing about the race.
        EXPECT_EQ(stops, 1);
        EXPECT_EQ(r.out, test::banner + done("f1.raw") + summary(1, 1, 0, 0));
    }
    EXPECT_EQ(test::modified_time(dir / "f1_rgb.png"), f1_time);
    // The rewrite leaves f1.raw with the current time, about an hour after base, while the picture
    // carries the time of the bytes it was made from. That gap is what makes the next --update
    // convert the frame again.
    EXPECT_GT(test::modified_time(dir / "f1.raw"), f1_time);
    const std::vector<std::uint8_t> old_picture = test::read_file(dir / "f1_rgb.png");
    const test::run_result again = run({"--batch", "--update", "f1.raw"});
    EXPECT_EQ(again.out, test::banner + done("f1.raw") + summary(1, 1, 0, 0));
    EXPECT_EQ(test::modified_time(dir / "f1_rgb.png"), test::modified_time(dir / "f1.raw"));
    // The two random frames differ, so different bytes show that the second run really used the
    // new frame.
    EXPECT_NE(test::read_file(dir / "f1_rgb.png"), old_picture);
}
#endif

// A picture of the converter's shape: the signature, IHDR, a chunk, IEND.
std::vector<std::uint8_t> png_of_depth(std::uint8_t depth) {
    // The first 33 bytes are the 8 of the signature and an IHDR chunk of 25: length, type, 13
    // bytes of data and a checksum. The checksum's place holds 1, 2, 3, 4 whichever depth is
    // given, so the cases expecting a current picture hold only while the check does not verify
    // it.
    std::vector<std::uint8_t> bytes = {0x89, 'P', 'N',   'G', '\r', '\n', 0x1A, '\n', 0,   0, 0,
                                       13,   'I', 'H',   'D', 'R',  0,    0,    2,    128, 0, 0,
                                       1,    224, depth, 2,   0,    0,    0,    1,    2,   3, 4};
    // A chunk with one byte of data, then an IEND chunk of 12 bytes: an empty length, the type and
    // its checksum. The data is no real image; these bytes are for the check of the record and are
    // not meant to be decoded.
    const std::vector<std::uint8_t> rest = {0,   0,   0,   1,    'I',  'D',  'A', 'T', 0,
                                            9,   9,   9,   9,    0,    0,    0,   0,   'I',
                                            'E', 'N', 'D', 0xAE, 0x42, 0x60, 0x82};
    bytes.insert(bytes.end(), rest.begin(), rest.end());
    return bytes;
}

// Each case starts from the same current picture and changes one thing: a file, through alter, or
// what is asked for, through depth and with_dark. The expected answer then depends on that one
// difference.
struct record_case {
    const char* label;
    change alter;  // of the fixture, where the picture is current
    bool current;
    sample_depth depth = sample_depth::eight;
    bool with_dark = true;
};

// Where a case writes the picture again, it sets the dark's time afterwards, so that the content
// alone decides. In "without a dark asked" the files are untouched, but the newest source is now
// the gains at base + 2.5 s, and the picture at base + 2.7 s is too new.
const record_case record_cases[] = {
    {"as made", nothing, true},
    {"without a dark asked", nothing, false, sample_depth::eight, false},
    {"another depth asked", nothing, false, sample_depth::sixteen},
    {"a picture of 16 bits asked for",
     [](const fs::path& dir) {
         test::write_file(dir / "p.png", png_of_depth(16));
         test::set_modified_time(dir / "p.png", dark_time);
     },
     true, sample_depth::sixteen},
    {"no picture", [](const fs::path& dir) { fs::remove(dir / "p.png"); }, false},
    {"a directory at the picture's name",
     [](const fs::path& dir) {
         fs::remove(dir / "p.png");
         fs::create_directory(dir / "p.png");
     },
     false},
    {"a picture without its end",
     [](const fs::path& dir) {
         // 12 bytes are exactly the IEND chunk, so the file ends cleanly after a complete chunk
         // and only the missing end gives it away.
         fs::resize_file(dir / "p.png", fs::file_size(dir / "p.png") - 12);
         test::set_modified_time(dir / "p.png", dark_time);
     },
     false},
    {"a picture of another shape",
     [](const fs::path& dir) {
         std::vector<std::uint8_t> bytes = png_of_depth(8);
         // Index 19 is the last byte of the width, after 8 bytes of signature, 4 of length, 4 of
         // type and 3 higher bytes of the width. The width becomes 2 * 256 + 127 = 639 instead of
         // 2 * 256 + 128 = 640.
         bytes[19] = 127;  // 639 columns
         test::write_file(dir / "p.png", bytes);
         test::set_modified_time(dir / "p.png", dark_time);
     },
     false},
    {"a raw frame at the picture's name",
     [](const fs::path& dir) {
         test::write_file(dir / "p.png", test::random_frame(1));
         test::set_modified_time(dir / "p.png", dark_time);
     },
     false},
    {"a picture 100 ns older",
     [](const fs::path& dir) { test::set_modified_time(dir / "p.png", dark_time - 100ns); }, false},
    {"a picture newer",
     [](const fs::path& dir) { test::set_modified_time(dir / "p.png", dark_time + 1s); }, false},
    {"a touched frame",
     [](const fs::path& dir) { test::set_modified_time(dir / "f.raw", dark_time + 1s); }, false},
    {"no frame", [](const fs::path& dir) { fs::remove(dir / "f.raw"); }, false},
    {"a replaced gain file",
     [](const fs::path& dir) { test::set_modified_time(dir / "g.raw", dark_time + 1s); }, false},
    // Where the gains are unity, the frame's and the dark's times are the record.
    {"no gain file", [](const fs::path& dir) { fs::remove(dir / "g.raw"); }, true},
    {"a replaced dark",
     [](const fs::path& dir) { test::set_modified_time(dir / "d.raw", dark_time + 1s); }, false},
    {"no dark", [](const fs::path& dir) { fs::remove(dir / "d.raw"); }, false},
};

void PrintTo(const record_case& c, std::ostream* os) {
    *os << c.label;
}

class PictureRecord : public ::testing::TestWithParam<record_case> {};

// A frame, gains and a dark (the newest), and a picture at the dark's time.
TEST_P(PictureRecord, IsCurrentOnlyForTheWholePictureAtTheNewestTimeOfItsSourcesNow) {
    const record_case& c = GetParam();
    const test::temp_dir dir;
    test::write_file(dir / "f.raw", test::random_frame(1));
    test::write_file(dir / "g.raw", test::gain_file_of_size(0x4000, flat_field_bytes));
    test::write_file(dir / "d.raw", dark_bytes(3));
    test::write_file(dir / "p.png", png_of_depth(8));
    // Two seconds earlier than f1_time, at base + 1.1234567 s, so the frame is the oldest source
    // here and the dark the newest. At f1_time itself the frame would be newest and the picture at
    // the dark's time would not be current.
    test::set_modified_time(dir / "f.raw", f1_time - 2s);
    test::set_modified_time(dir / "g.raw", gains_time);
    test::set_modified_time(dir / "d.raw", dark_time);
    test::set_modified_time(dir / "p.png", dark_time);
    // Comes after all the times are set, or they would undo what the case changed.
    c.alter(dir.path());
    picture_sources sources{test::utf8_of(dir / "f.raw"), test::utf8_of(dir / "g.raw")};
    // Without a dark the member keeps its default, although d.raw still lies in the folder: what
    // counts is the sources asked for, not the files present.
    if (c.with_dark) sources.dark = test::utf8_of(dir / "d.raw");
    sources.depth = c.depth;
    EXPECT_EQ(picture_is_current(test::utf8_of(dir / "p.png"), sources), c.current);
}

INSTANTIATE_TEST_SUITE_P(Cases, PictureRecord, ::testing::ValuesIn(record_cases),
                         [](const auto& info) {
                             std::string name = info.param.label;
                             for (char& ch : name)
                                 if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                             return name;
                         });

#if !defined(_WIN32)
TEST(PictureRecordNames, ALinkAtThePicturesNameOrANameHoldingANulIsNeverCurrent) {
    const test::temp_dir dir;
    test::write_file(dir / "f.raw", test::random_frame(1));
    test::write_file(dir / "p.png", png_of_depth(8));
    // The gains named below do not exist, so the frame's time alone is the record, and the picture
    // is given exactly that.
    test::set_modified_time(dir / "p.png", test::modified_time(dir / "f.raw"));
    fs::create_symlink("p.png", dir / "link.png");
    const picture_sources sources{test::utf8_of(dir / "f.raw"), test::utf8_of(dir / "none.raw")};
    // The picture itself must be current first; only then does refusing the link, which leads to
    // the same file, show that the link is the reason.
    ASSERT_TRUE(picture_is_current(test::utf8_of(dir / "p.png"), sources));
    // The refusal after this one names the picture as its own frame, with a NUL and ".raw" behind
    // it. A system call that stopped at the NUL would find p.png, whose time naturally equals the
    // picture's, and the answer would be wrongly yes.
    EXPECT_FALSE(picture_is_current(test::utf8_of(dir / "link.png"), sources));
    // Cut at the NUL, the name is the picture's own.
    EXPECT_FALSE(picture_is_current(test::utf8_of(dir / "p.png"),
                                    {test::utf8_of(dir / "p.png") + std::string(1, '\0') + ".raw",
                                     test::utf8_of(dir / "none.raw")}));
}
#endif

// The seconds of a picture on a file system of coarser times: FAT's 2 s, 1 s elsewhere.
TEST(PictureRecordTimes, ComparesAtTheTickThePicturesFileSystemKeeps) {
    // The times here are whole numbers of nanoseconds, so the cases can be written as sums without
    // rounding.
    constexpr file_time second = 1'000'000'000;
    struct time_case {
        file_time picture, newest;
        bool record;
    };
    // The newest time is cut down to the tick the picture's own digits suggest, then compared for
    // equality. A picture at 10 s, even and whole, allows a 2 s tick: 11.5 s is cut to 10 s and
    // matches, 12 s does not. One at 11 s allows only 1 s. Before 1970 the cut goes down as well:
    // -1.5 s becomes -2 s, so it matches a picture at -2 s and not one at -1 s, as cutting towards
    // zero would have it.
    const time_case cases[] = {
        {10 * second + 123'456'789, 10 * second + 123'456'789, true},
        {10 * second + 123'456'789, 10 * second + 123'456'790, false},
        {10 * second + 123'456'700, 10 * second + 123'456'789, true},  // NTFS's 100 ns
        {10 * second + 123'456'700, 10 * second + 123'456'600, false},
        {11 * second, 11 * second + 999'999'999, true},  // 1 s
        {11 * second, 12 * second + 1, false},
        {11 * second, 10 * second + 999'999'999, false},  // a picture newer
        {10 * second, 11 * second + 500'000'000, true},   // FAT: 2 s, even
        {10 * second, 12 * second, false},
        {-2 * second, -1 * second - 500'000'000, true},  // before 1970: cut towards the past
        {-1 * second, -1 * second - 500'000'000, false},
    };
    for (const time_case& c : cases) {
        // The order of the arguments matters, since only the newest time is cut: a picture at 11 s
        // is no record of 10.999999999 s. Both numbers are printed because these cases have no
        // labels.
        EXPECT_EQ(is_record_of(c.picture, c.newest), c.record) << c.picture << " " << c.newest;
    }
}

}  // namespace
}  // namespace zel
