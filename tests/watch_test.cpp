// `zel2rgb --watch DIR` with a writer beside it, as a capture program fills a folder: exact
// console bytes, exit status, and every file left, each PNG byte for byte a single run's.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>

#include "core/flat_field.hpp"
#include "frame/paths.hpp"
#include "reliability_support.hpp"
#include "watch_support.hpp"

namespace zel {
namespace {

namespace fs = test::fs;

using test::done;
using test::first_gain;
using test::second_gain;
using test::single_run_png;
using test::sorted_lines;
using test::summary;

const std::string ready = "watching cap for *.raw\n";

// Writes `bytes` to `path` in `chunks` writes with a pause after each, closing it at the end:
// a capture program delivering a frame as the sensor reads it out.
void write_in_chunks(const fs::path& path, const std::vector<std::uint8_t>& bytes, int chunks) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << path;
    const std::size_t piece = (bytes.size() + chunks - 1) / chunks;
    for (std::size_t at = 0; at < bytes.size(); at += piece) {
        const std::size_t n = std::min(piece, bytes.size() - at);
        EXPECT_EQ(::write(fd, bytes.data() + at, n), static_cast<ssize_t>(n));
        std::this_thread::sleep_for(std::chrono::milliseconds(40));
    }
    ::close(fd);
}

// Kills the watch should it never say what the test waits for, so that a regression fails the
// test instead of hanging it.
class watchdog {
  public:
    explicit watchdog(pid_t pid)
        : thread_([this, pid] {
              std::unique_lock lock(mutex_);
              if (!ended_.wait_for(lock, std::chrono::seconds(90), [this] { return done_; }))
                  ::kill(pid, SIGKILL);
          }) {}
    ~watchdog() {
        {
            const std::lock_guard lock(mutex_);
            done_ = true;
        }
        ended_.notify_all();
    }

  private:
    std::mutex mutex_;
    std::condition_variable ended_;
    bool done_ = false;
    std::jthread thread_;  // last: started once the rest is made
};

// A watch of "cap" in a scratch directory laid out as a user's, the gains beside the program.
class WatchFolder : public test::converter_fixture, public ::testing::Test {
  protected:
    WatchFolder() {
        put_gains(test::gain_file_of_size(first_gain, flat_field_bytes));
        fs::create_directory(dir / "cap");
    }

    // Standard error with standard output, as a console shows them, unless `errors_apart`.
    void start(const std::vector<std::string>& options = {}, bool as_nobody = false,
               bool errors_apart = false) {
        std::vector<std::string> args = {"--watch", "cap"};
        args.insert(args.end(), options.begin(), options.end());
        run_ = std::make_unique<test::running_binary>(
            ZEL2RGB_BINARY, args,
            test::run_options{dir.path(), "bin/zel2rgb", as_nobody, {}, errors_apart});
        guard_ = std::make_unique<watchdog>(run_->pid());
    }

    // Waits until the console holds `text`; false (the test fails) when the watch ended first.
    bool saw(const std::string& text) { return run_->wait_for_output(text); }

    test::run_result stop(int signal = SIGTERM) {
        run_->send_signal(signal);
        test::run_result r = run_->finish();
        guard_.reset();
        return r;
    }

    test::run_result ended() {
        test::run_result r = run_->finish();
        guard_.reset();
        return r;
    }

    void put_frame(const std::string& name, std::uint32_t seed) const {
        test::write_file(dir / name, test::random_frame(seed));
    }

    // Written beside the folder and renamed into it: one event, its move, and no creation.
    void move_in(const std::string& name, const std::vector<std::uint8_t>& bytes) const {
        test::write_file(dir / "incoming", bytes);
        fs::rename(dir / "incoming", dir / "cap" / name);
    }

    // Whether a picture is being written into the folder: its temporary is there.
    bool writes_a_picture() const {
        for (const std::string& name : test::list_dir(dir / "cap"))
            if (name.starts_with(".zel2rgb-")) return true;
        return false;
    }

    // Waits until `done` holds, the watch's own end failing the test (a minute at most).
    template <typename Done>
    bool comes_to_pass(Done done) const {
        for (int tick = 0; tick < 60'000; ++tick) {
            if (done()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return false;
    }

    // No temporary of the program is left in `where`.
    void expect_no_temporaries(const std::string& where) const {
        for (const std::string& name : test::list_dir(dir / where))
            EXPECT_EQ(name.find(".zel2rgb-"), std::string::npos) << where << "/" << name;
    }

    std::unique_ptr<test::running_binary> run_;
    std::unique_ptr<watchdog> guard_;
};

TEST_F(WatchFolder, ConvertsAFrameWrittenInChunksOnceItsWriterClosesIt) {
    start();
    ASSERT_TRUE(saw(ready));
    write_in_chunks(dir / "cap/f1.raw", test::random_frame(1), 5);
    ASSERT_TRUE(saw(done("cap/f1.raw")));
    // Another frame after it: a half-written f1.raw would have given a line of its own before.
    put_frame("cap/f2.raw", 2);
    ASSERT_TRUE(saw(done("cap/f2.raw")));
    const test::run_result r = stop();
    EXPECT_EQ(r.out,
              test::banner + ready + done("cap/f1.raw") + done("cap/f2.raw") + summary(2, 2, 0));
    EXPECT_EQ(r.status, 128 + SIGTERM);
    EXPECT_EQ(test::read_file(dir / "cap/f1_rgb.png"), single_run_png(1, first_gain));
    EXPECT_EQ(test::read_file(dir / "cap/f2_rgb.png"), single_run_png(2, first_gain));
}

TEST_F(WatchFolder, ConvertsAFrameMovedInAndAgainWhenItIsRewritten) {
    start();
    ASSERT_TRUE(saw(ready));
    put_frame("elsewhere.raw", 3);
    fs::rename(dir / "elsewhere.raw", dir / "cap/m.raw");
    ASSERT_TRUE(saw(done("cap/m.raw")));
    put_frame("cap/m.raw", 4);
    ASSERT_TRUE(saw(done("cap/m.raw") + done("cap/m.raw")));
    const test::run_result r = stop(SIGINT);
    // Counted once, by its last outcome.
    EXPECT_EQ(r.out,
              test::banner + ready + done("cap/m.raw") + done("cap/m.raw") + summary(1, 1, 0));
    EXPECT_EQ(r.status, 128 + SIGINT);
    EXPECT_EQ(test::read_file(dir / "cap/m_rgb.png"), single_run_png(4, first_gain));
}

// A watch restarted after a stop catches up: a frame without a current picture (none, one made
// from an older version, one whose time is not its sources' newest) is converted; a picture that
// records its frame and gains as they are is left alone.
TEST_F(WatchFolder, CatchesUpWithFramesThereAtStartAndLeavesCurrentPicturesAlone) {
    const std::vector<std::uint8_t> kept = single_run_png(9, first_gain);
    for (const char* name : {"new", "stale", "fresh", "later"}) {
        put_frame(std::string("cap/") + name + ".raw", 5);
        if (name != std::string("new"))
            test::write_file(dir / "cap" / (std::string(name) + "_rgb.png"), kept);
    }
    const auto newest = fs::last_write_time(dir / "cap/new.raw");
    for (const char* file : {"bin/zel_flat.raw", "cap/stale.raw", "cap/fresh.raw", "cap/later.raw",
                             "cap/fresh_rgb.png"})
        fs::last_write_time(dir / file, newest);
    fs::last_write_time(dir / "cap/stale_rgb.png", newest - std::chrono::seconds(10));
    fs::last_write_time(dir / "cap/later_rgb.png", newest + std::chrono::seconds(10));

    start({"-j", "2"});
    ASSERT_TRUE(saw(ready));
    for (const char* name : {"new", "stale", "later"})
        ASSERT_TRUE(saw(done(std::string("cap/") + name + ".raw")));
    const test::run_result r = stop(SIGHUP);
    EXPECT_EQ(sorted_lines(r.out),
              sorted_lines(test::banner + ready + done("cap/new.raw") + done("cap/stale.raw") +
                           done("cap/later.raw") + summary(3, 3, 0)));
    EXPECT_TRUE(r.out.starts_with(test::banner));
    EXPECT_TRUE(r.out.ends_with(summary(3, 3, 0)));
    EXPECT_EQ(r.status, 128 + SIGHUP);
    for (const char* name : {"new", "stale", "later"}) {
        EXPECT_EQ(test::read_file(dir / "cap" / (std::string(name) + "_rgb.png")),
                  single_run_png(5, first_gain))
            << name;
    }
    EXPECT_EQ(test::read_file(dir / "cap/fresh_rgb.png"), kept);
}

// What a killed run left where the pictures go is removed at start; a live run's never (the
// sweep's own tests show that).
TEST_F(WatchFolder, RemovesTheTemporariesAKilledRunLeftWhereThePicturesGo) {
    fs::create_directory(dir / "pics");
    for (const char* where : {"cap", "pics"})
        test::write_file(dir / where / ".zel2rgb-Ab12Cd", {1, 2, 3});
    start({"--out", "pics"});
    ASSERT_TRUE(saw(ready));
    move_in("f1.raw", test::random_frame(1));
    ASSERT_TRUE(saw(done("cap/f1.raw", "pics")));
    const test::run_result r = stop();
    EXPECT_EQ(r.out, test::banner + ready + done("cap/f1.raw", "pics") + summary(1, 1, 0));
    EXPECT_EQ(test::list_dir(dir / "pics"), (std::vector<std::string>{"f1_rgb.png"}));
    EXPECT_TRUE(fs::exists(dir / "cap/.zel2rgb-Ab12Cd"));  // not where this watch writes
}

// --format: the watch writes TIFFs or FITS files, and takes neither its own pictures nor an
// earlier run's of any format for frames, even where --match takes every name.
TEST_F(WatchFolder, WritesThePicturesOfItsFormatAndTakesNoneForFrames) {
    // The FITS files' DATE, the same for the watch's and the batch's.
    test::set_environment("SOURCE_DATE_EPOCH", "86400");
    for (const auto& [format, suffix] :
         {std::pair<std::string, std::string>{"tiff", "_rgb.tif"}, {"fits", "_rgb.fits"}}) {
        test::remove_tree(dir / "cap");
        fs::create_directory(dir / "cap");
        start({"--format", format, "--match", "*"});
        const std::string every_name = "watching cap for *\n";
        ASSERT_TRUE(saw(every_name));
        put_frame("cap/f1.raw", 1);
        const std::string f1 = std::string("cap/f1.raw -> cap/f1") + suffix + " : Done!\n";
        ASSERT_TRUE(saw(f1));
        move_in("old_rgb.png", test::random_frame(3));
        move_in("old_rgb.tif", test::random_frame(4));
        move_in("old_rgb.fits", test::random_frame(5));
        put_frame("cap/f2.raw", 2);
        const std::string f2 = std::string("cap/f2.raw -> cap/f2") + suffix + " : Done!\n";
        ASSERT_TRUE(saw(f2));
        const test::run_result r = stop();
        EXPECT_EQ(r.out, test::banner + every_name + f1 + f2 + summary(2, 2, 0)) << format;
        // The batch's picture of the same frame.
        fs::create_directories(dir / "ref");
        ASSERT_EQ(
            run({"--batch", "--quiet", "--format", format, "--out", "ref", "cap/f2.raw"}).status,
            0);
        EXPECT_EQ(test::read_file(dir / "cap" / (std::string("f2") + suffix)),
                  test::read_file(dir / "ref" / (std::string("f2") + suffix)))
            << format;
    }
    test::unset_environment("SOURCE_DATE_EPOCH");
}

// Events come in the order of the folder's changes: had the ignored names been taken, their
// lines would come before the frame's.
TEST_F(WatchFolder, IgnoresOtherNamesItsOwnTemporariesAndTheGainFile) {
    // The gain file may live in the watched folder, under a name that matches.
    test::write_file(dir / "cap/zel_flat.raw",
                     test::gain_file_of_size(first_gain, flat_field_bytes));
    start({"--flat", "cap/zel_flat.raw"});
    ASSERT_TRUE(saw(ready));
    put_frame("cap/notes.txt", 8);
    put_frame("cap/.zel2rgb-Ab12Cd", 9);
    put_frame("cap/f1_rgb.png", 10);
    fs::remove(dir / "cap/f1_rgb.png");
    // Replaced by a new calibration: gains, not a frame.
    test::write_file(dir / "new.raw", test::gain_file_of_size(first_gain, flat_field_bytes));
    fs::rename(dir / "new.raw", dir / "cap/zel_flat.raw");
    put_frame("cap/f1.raw", 1);
    ASSERT_TRUE(saw(done("cap/f1.raw")));
    const test::run_result r = stop();
    EXPECT_EQ(r.out, test::banner + ready + "gains reloaded from cap/zel_flat.raw\n" +
                         done("cap/f1.raw") + summary(1, 1, 0));
    EXPECT_EQ(test::read_file(dir / "cap/f1_rgb.png"), single_run_png(1, first_gain));
    EXPECT_FALSE(fs::exists(dir / "cap/notes_rgb.png"));
    EXPECT_FALSE(fs::exists(dir / "cap/zel_flat_rgb.png"));
}

// Its own pictures are never frames, whatever --match takes in: each frame's line, and no other.
TEST_F(WatchFolder, NeverTakesItsOwnPicturesForFramesWhateverItMatches) {
    start({"--match", "*", "-j", "1"});
    ASSERT_TRUE(saw("watching cap for *\n"));
    put_frame("cap/f1.raw", 1);
    ASSERT_TRUE(saw(done("cap/f1.raw")));
    // After the first picture's event: on one job its line would come first.
    put_frame("cap/f2.raw", 2);
    ASSERT_TRUE(saw(done("cap/f2.raw")));
    const test::run_result r = stop();
    EXPECT_EQ(r.out, test::banner + "watching cap for *\n" + done("cap/f1.raw") +
                         done("cap/f2.raw") + summary(2, 2, 0));
    EXPECT_EQ(test::list_dir(dir / "cap"),
              (std::vector<std::string>{"f1.raw", "f1_rgb.png", "f2.raw", "f2_rgb.png"}));
}

// A dark in the watched folder is the dark, never a frame, and stays the dark when the gains are
// replaced; a dot-file matches no pattern of its own.
TEST_F(WatchFolder, KeepsItsDarkInTheFolderAcrossAGainReloadAndSkipsDotFiles) {
    test::write_file(dir / "cap/dark.raw", std::vector<std::uint8_t>(raw_frame_bytes, 3));
    test::write_file(dir / "g2.raw", test::gain_file_of_size(second_gain, flat_field_bytes));
    put_frame("ref1.raw", 1);
    put_frame("ref2.raw", 2);
    ASSERT_EQ(run({"--batch", "--dark", "cap/dark.raw", "ref1.raw"}).status, 0);
    ASSERT_EQ(run({"--batch", "--flat", "g2.raw", "--dark", "cap/dark.raw", "ref2.raw"}).status, 0);
    const std::string dark_line = "dark frame cap/dark.raw subtracted from every frame\n";
    start({"--dark", "cap/dark.raw", "-j", "1"});
    ASSERT_TRUE(saw(dark_line + ready));
    move_in(".hidden.raw", test::random_frame(3));
    move_in("f1.raw", test::random_frame(1));
    ASSERT_TRUE(saw(done("cap/f1.raw")));
    fs::copy_file(dir / "g2.raw", dir / "bin/new.raw");
    fs::rename(dir / "bin/new.raw", dir / "bin/zel_flat.raw");
    move_in("f2.raw", test::random_frame(2));
    ASSERT_TRUE(saw(done("cap/f2.raw")));
    const test::run_result r = stop();
    EXPECT_EQ(r.out, test::banner + dark_line + ready + done("cap/f1.raw") +
                         "gains reloaded from bin/zel_flat.raw\n" + done("cap/f2.raw") +
                         summary(2, 2, 0));
    EXPECT_EQ(test::read_file(dir / "cap/f1_rgb.png"), test::read_file(dir / "ref1_rgb.png"));
    EXPECT_EQ(test::read_file(dir / "cap/f2_rgb.png"), test::read_file(dir / "ref2_rgb.png"));
    EXPECT_FALSE(fs::exists(dir / "cap/dark_rgb.png"));
    EXPECT_FALSE(fs::exists(dir / "cap/.hidden_rgb.png"));
}

// zelflat writes a new gain file and renames it over the old one: the frames after it use it. A
// replacement that cannot be used leaves the gains in use.
TEST_F(WatchFolder, ReadsTheGainFileAgainWhenItIsReplaced) {
    start();
    ASSERT_TRUE(saw(ready));
    put_frame("cap/f1.raw", 1);
    ASSERT_TRUE(saw(done("cap/f1.raw")));
    test::write_file(dir / "bin/new.raw", test::gain_file_of_size(second_gain, flat_field_bytes));
    fs::rename(dir / "bin/new.raw", dir / "bin/zel_flat.raw");
    put_frame("cap/f2.raw", 2);
    ASSERT_TRUE(saw(done("cap/f2.raw")));
    test::write_file(dir / "bin/short.raw", test::gain_file_of_size(first_gain, 100));
    fs::rename(dir / "bin/short.raw", dir / "bin/zel_flat.raw");
    put_frame("cap/f3.raw", 3);
    ASSERT_TRUE(saw(done("cap/f3.raw")));
    const test::run_result r = stop();
    EXPECT_EQ(r.out, test::banner + ready + done("cap/f1.raw") +
                         "gains reloaded from bin/zel_flat.raw\n" + done("cap/f2.raw") +
                         "ERROR reading bin/zel_flat.raw: 100 bytes, a flatfield needs 1843200\n" +
                         done("cap/f3.raw") + summary(3, 3, 0));
    EXPECT_EQ(test::read_file(dir / "cap/f1_rgb.png"), single_run_png(1, first_gain));
    EXPECT_EQ(test::read_file(dir / "cap/f2_rgb.png"), single_run_png(2, second_gain));
    EXPECT_EQ(test::read_file(dir / "cap/f3_rgb.png"), single_run_png(3, second_gain));
}

TEST_F(WatchFolder, EndsWithStatusOneWhenTheFolderGoesAway) {
    struct ending_case {
        const char* label;
        std::function<void(const fs::path&)> remove;
        std::string line;
    };
    const ending_case cases[] = {
        {"removed", [](const fs::path& d) { fs::remove_all(d / "cap"); },
         "ERROR watching cap: removed\n"},
        {"moved", [](const fs::path& d) { fs::rename(d / "cap", d / "cap.old"); },
         "ERROR watching cap: moved\n"},
    };
    for (const ending_case& c : cases) {
        fs::remove_all(dir / "cap.old");
        fs::create_directories(dir / "cap");
        start();
        ASSERT_TRUE(saw(ready)) << c.label;
        put_frame("cap/f1.raw", 1);
        ASSERT_TRUE(saw(done("cap/f1.raw"))) << c.label;
        c.remove(dir.path());
        const test::run_result r = ended();
        EXPECT_EQ(r.out, test::banner + ready + done("cap/f1.raw") + c.line + summary(1, 1, 0))
            << c.label;
        EXPECT_EQ(r.status, 1) << c.label;
    }
}

// What anyone may drop into a shared folder: never read through, the watch goes on, and the
// file a link leads to stays unread (had it been, its picture would be there).
TEST_F(WatchFolder, NeverReadsThroughAFifoALinkOrADevice) {
    struct odd_case {
        const char* label;
        // Leaves odd.raw in the folder; why it could not, when it could not.
        std::function<std::string(const fs::path&)> drop;
    };
    const odd_case cases[] = {
        {"a FIFO, opened for writing and closed",
         [](const fs::path& d) -> std::string {
             if (::mkfifo((d / "cap/odd.raw").c_str(), 0666) != 0) return "mkfifo failed";
             const int fd = ::open((d / "cap/odd.raw").c_str(), O_RDWR | O_CLOEXEC);
             if (fd < 0) return "the FIFO could not be opened";
             ::close(fd);
             return {};
         }},
        {"a link to a frame outside, moved in",
         [](const fs::path& d) -> std::string {
             test::write_file(d / "outside.raw", test::random_frame(11));
             fs::create_symlink(d / "outside.raw", d / "link");
             fs::rename(d / "link", d / "cap/odd.raw");
             return {};
         }},
        {"a device, moved in",
         [](const fs::path& d) -> std::string {
             if (::mknod((d / "null").c_str(), S_IFCHR | 0666, makedev(1, 3)) != 0)
                 return "making a device needs root (CAP_MKNOD)";
             fs::rename(d / "null", d / "cap/odd.raw");
             return {};
         }},
    };
    for (const odd_case& c : cases) {
        fs::remove_all(dir / "cap");
        fs::create_directories(dir / "cap");
        start();
        ASSERT_TRUE(saw(ready)) << c.label;
        if (const std::string problem = c.drop(dir.path()); !problem.empty()) {
            std::printf("[ SKIPPED  ] %s: %s\n", c.label, problem.c_str());
            stop();
            continue;
        }
        put_frame("cap/f1.raw", 1);
        ASSERT_TRUE(saw(done("cap/f1.raw"))) << c.label;
        const test::run_result r = stop();
        EXPECT_EQ(r.out, test::banner + ready + "ERROR reading cap/odd.raw: not a regular file\n" +
                             done("cap/f1.raw") + summary(2, 1, 1))
            << c.label;
        EXPECT_FALSE(fs::exists(dir / "cap/odd_rgb.png")) << c.label;
        EXPECT_FALSE(fs::exists(dir / "outside_rgb.png")) << c.label;
    }
}

// Each stop signal: the frame in flight ends, the summary, and the process ends by the signal,
// leaving no temporary.
TEST_F(WatchFolder, StopsOnEachSignalWithItsSummary) {
    for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
        fs::remove_all(dir / "cap");
        fs::create_directories(dir / "cap");
        start({"--jobs=1"});
        ASSERT_TRUE(saw(ready)) << signal;
        put_frame("cap/f1.raw", 1);
        ASSERT_TRUE(saw(done("cap/f1.raw"))) << signal;
        // Sent while a frame may be in flight: it ends, with its line, before the summary.
        put_frame("cap/f2.raw", 2);
        const test::run_result r = stop(signal);
        const bool second = r.out.find(done("cap/f2.raw")) != std::string::npos;
        EXPECT_EQ(r.out, test::banner + ready + done("cap/f1.raw") +
                             (second ? done("cap/f2.raw") + summary(2, 2, 0) : summary(1, 1, 0)))
            << signal;
        EXPECT_EQ(r.status, 128 + signal);
        expect_no_temporaries("cap");
        if (!second) {
            EXPECT_FALSE(fs::exists(dir / "cap/f2_rgb.png")) << signal;
        }
    }
}

// Raw folders kept read-only: the pictures go into --out, and the frames' folder is only read.
TEST_F(WatchFolder, PutsPicturesIntoTheOutputFolderOfAReadOnlyCaptureFolder) {
    if (const std::string problem = test::unprivileged_run_problem(); !problem.empty())
        GTEST_SKIP() << problem;
    put_frame("cap/a.raw", 1);
    put_frame("cap/b.raw", 2);
    fs::create_directory(dir / "pics");
    open_to_nobody(false);
    fs::permissions(dir / "cap", fs::perms(0555));
    fs::permissions(dir / "pics", fs::perms::all);
    const test::file_snapshot frames_before = test::snapshot(dir / "cap");
    start({"--out", "pics"}, true);
    ASSERT_TRUE(saw(done("cap/a.raw", "pics")));
    ASSERT_TRUE(saw(done("cap/b.raw", "pics")));
    const test::run_result r = stop();
    // Files of another owner get no lease: read once they stay unchanged for a while.
    const std::string note =
        "frames of cap without a lease (another owner's, a network file system's) are taken "
        "once unchanged for 1 s\n";
    const std::string unguarded = r.out.find(note) != std::string::npos ? note : "";
    EXPECT_EQ(sorted_lines(r.out),
              sorted_lines(test::banner + ready + unguarded + done("cap/a.raw", "pics") +
                           done("cap/b.raw", "pics") + summary(2, 2, 0)));
    EXPECT_EQ(test::changes_between(frames_before, test::snapshot(dir / "cap")), "");
    const test::file_snapshot pictures = {{"a_rgb.png", single_run_png(1, first_gain)},
                                          {"b_rgb.png", single_run_png(2, first_gain)}};
    EXPECT_EQ(test::changes_between(pictures, test::snapshot(dir / "pics")), "");
}

// A picture belongs to the first valid frame of its name in byte order, whenever the frames come:
// a later name is refused, an earlier one takes the picture over and says so, as does any name
// once the holder is gone, and a file that is no frame (a short sidecar) claims nothing.
TEST_F(WatchFolder, GivesAPictureToTheFirstValidFrameOfItsNameInByteOrder) {
    fs::create_directory(dir / "pics");
    start({"--out=pics", "--match", "*", "-j", "1"});
    ASSERT_TRUE(saw("watching cap for *\n"));
    test::write_file(dir / "cap/x.aaa", {'{', '}'});  // a sidecar, before its frame
    ASSERT_TRUE(saw("ERROR reading cap/x.aaa: 2 bytes, a frame needs 307200\n"));
    put_frame("cap/x.raw", 1);
    ASSERT_TRUE(saw(done("cap/x.raw", "pics")));
    put_frame("cap/x.zzz", 2);
    ASSERT_TRUE(saw("ERROR pics/x_rgb.png is also the output of cap/x.raw\n"));
    put_frame("cap/x.bin", 3);
    ASSERT_TRUE(saw(done("cap/x.bin", "pics")));
    put_frame("cap/x.raw", 4);
    ASSERT_TRUE(saw("ERROR pics/x_rgb.png is also the output of cap/x.bin\n"));
    // Its holder gone, a later name takes the picture.
    fs::remove(dir / "cap/x.bin");
    put_frame("cap/x.raw", 5);
    ASSERT_TRUE(
        saw("pics/x_rgb.png now from cap/x.raw (was cap/x.bin)\n" + done("cap/x.raw", "pics")));
    const test::run_result r = stop();
    EXPECT_EQ(r.out, test::banner + "watching cap for *\n" +
                         "ERROR reading cap/x.aaa: 2 bytes, a frame needs 307200\n" +
                         done("cap/x.raw", "pics") +
                         "ERROR pics/x_rgb.png is also the output of cap/x.raw\n" +
                         "pics/x_rgb.png now from cap/x.bin (was cap/x.raw)\n" +
                         done("cap/x.bin", "pics") +
                         "ERROR pics/x_rgb.png is also the output of cap/x.bin\n" +
                         "pics/x_rgb.png now from cap/x.raw (was cap/x.bin)\n" +
                         done("cap/x.raw", "pics") + summary(4, 2, 2));
    EXPECT_EQ(test::read_file(dir / "pics/x_rgb.png"), single_run_png(5, first_gain));
    EXPECT_EQ(test::list_dir(dir / "pics"), (std::vector<std::string>{"x_rgb.png"}));
}

// After a restart the same rule holds: the folder is looked at in byte order.
TEST_F(WatchFolder, GivesAPictureToTheSameFrameAfterARestart) {
    put_frame("cap/x.b", 2);
    put_frame("cap/x.a", 1);
    test::write_file(dir / "cap/x.0", {'{', '}'});
    start({"--match", "x.*", "-j", "3"});
    ASSERT_TRUE(saw("watching cap for x.*\n"));
    ASSERT_TRUE(saw(done("cap/x.a")));
    ASSERT_TRUE(saw("ERROR cap/x_rgb.png is also the output of cap/x.a\n"));
    const test::run_result r = stop();
    EXPECT_EQ(
        sorted_lines(r.out),
        sorted_lines(test::banner + "watching cap for x.*\n" +
                     "ERROR reading cap/x.0: 2 bytes, a frame needs 307200\n" + done("cap/x.a") +
                     "ERROR cap/x_rgb.png is also the output of cap/x.a\n" + summary(3, 1, 2)));
    EXPECT_EQ(test::read_file(dir / "cap/x_rgb.png"), single_run_png(1, first_gain));
}

// The catch-up takes the names in byte order whatever order the folder lists them in: on one job
// the first name converts and every other is refused, each line in that order.
TEST_F(WatchFolder, CatchesUpInByteOrder) {
    const std::string names = "kcfampbhldgjeoin";
    for (const char c : names) put_frame(std::string("cap/x.") + c, c);
    std::string refused;
    for (std::size_t i = 1; i < names.size(); ++i)
        refused += "ERROR cap/x_rgb.png is also the output of cap/x.a\n";
    start({"--match", "x.*", "-j", "1"});
    ASSERT_TRUE(saw(refused));
    const test::run_result r = stop();
    // The scan's end is said whenever the first frame's line comes.
    std::string out = r.out;
    const std::string watching = "watching cap for x.*\n";
    ASSERT_NE(out.find(watching), std::string::npos);
    out.erase(out.find(watching), watching.size());
    EXPECT_EQ(out, test::banner + done("cap/x.a") + refused + summary(16, 1, 15));
    EXPECT_EQ(test::read_file(dir / "cap/x_rgb.png"), single_run_png('a', first_gain));
}

// A frame linked in whole (ln, an O_TMPFILE published by linkat) has only its creation for an
// event; a name created by open(O_CREAT) is not taken before its writer closes it.
TEST_F(WatchFolder, TakesAFrameLinkedInWholeButNoneStillBeingWritten) {
    start({"-j", "1"});
    ASSERT_TRUE(saw(ready));
    put_frame("outside.raw", 1);
    ASSERT_EQ(::link((dir / "outside.raw").c_str(), (dir / "cap/linked.raw").c_str()), 0);
    ASSERT_TRUE(saw(done("cap/linked.raw")));

    const int hidden = ::open((dir / "cap").c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0644);
    ASSERT_GE(hidden, 0) << "O_TMPFILE";
    const std::vector<std::uint8_t> second = test::random_frame(2);
    ASSERT_EQ(::write(hidden, second.data(), second.size()), ssize_t(second.size()));
    const std::string opened = "/proc/self/fd/" + std::to_string(hidden);
    ASSERT_EQ(::linkat(AT_FDCWD, opened.c_str(), AT_FDCWD, (dir / "cap/published.raw").c_str(),
                       AT_SYMLINK_FOLLOW),
              0);
    ::close(hidden);
    ASSERT_TRUE(saw(done("cap/published.raw")));

    const int slow = ::open((dir / "cap/slow.raw").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    ASSERT_GE(slow, 0);
    const std::vector<std::uint8_t> third = test::random_frame(3);
    const std::size_t half = third.size() / 2;
    ASSERT_EQ(::write(slow, third.data(), half), ssize_t(half));
    // Its creation is looked at before this frame's close, which comes after it.
    put_frame("cap/after.raw", 4);
    ASSERT_TRUE(saw(done("cap/after.raw")));
    ASSERT_EQ(::write(slow, third.data() + half, third.size() - half),
              ssize_t(third.size() - half));
    ::close(slow);
    ASSERT_TRUE(saw(done("cap/slow.raw")));
    const test::run_result r = stop();
    EXPECT_EQ(r.out, test::banner + ready + done("cap/linked.raw") + done("cap/published.raw") +
                         done("cap/after.raw") + done("cap/slow.raw") + summary(4, 4, 0));
    EXPECT_EQ(test::read_file(dir / "cap/linked_rgb.png"), single_run_png(1, first_gain));
    EXPECT_EQ(test::read_file(dir / "cap/published_rgb.png"), single_run_png(2, first_gain));
    EXPECT_EQ(test::read_file(dir / "cap/slow_rgb.png"), single_run_png(3, first_gain));
}

// Another process closing a write descriptor on a frame (touch, a second writer) raises the event
// of a finished frame while its writer still writes: it is not read until no one writes it.
TEST_F(WatchFolder, NeverConvertsAFrameWhileAWriterHasItOpen) {
    start({"-j", "1"});
    ASSERT_TRUE(saw(ready));
    const int writer = ::open((dir / "cap/f.raw").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    ASSERT_GE(writer, 0);
    const std::vector<std::uint8_t> frame = test::random_frame(1);
    const std::size_t part = frame.size() * 3 / 5;
    ASSERT_EQ(::write(writer, frame.data(), part), ssize_t(part));
    const int toucher = ::open((dir / "cap/f.raw").c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(toucher, 0);
    ::close(toucher);
    move_in("after.raw", test::random_frame(2));  // its event comes after the touch's
    ASSERT_TRUE(saw(done("cap/after.raw")));
    ASSERT_EQ(::write(writer, frame.data() + part, frame.size() - part),
              ssize_t(frame.size() - part));
    ::close(writer);
    ASSERT_TRUE(saw(done("cap/f.raw")));
    const test::run_result r = stop();
    EXPECT_EQ(r.out,
              test::banner + ready + done("cap/after.raw") + done("cap/f.raw") + summary(2, 2, 0));
    EXPECT_EQ(test::read_file(dir / "cap/f_rgb.png"), single_run_png(1, first_gain));
}

// A folder named through a symbolic link that is pointed at another folder: the watch ends
// rather than take the other folder's files under the first one's events.
TEST_F(WatchFolder, EndsWhenItsNameLeadsToAnotherFolder) {
    fs::remove_all(dir / "cap");
    fs::create_directory(dir / "first");
    fs::create_directory(dir / "second");
    fs::create_directory_symlink("first", dir / "cap");
    start();
    ASSERT_TRUE(saw(ready));
    put_frame("first/f1.raw", 1);
    ASSERT_TRUE(saw(done("cap/f1.raw")));
    fs::create_directory_symlink("second", dir / "cap.new");
    fs::rename(dir / "cap.new", dir / "cap");
    put_frame("second/f2.raw", 2);
    const test::run_result r = ended();
    EXPECT_EQ(r.out, test::banner + ready + done("cap/f1.raw") +
                         "ERROR watching cap: its name leads to another folder now\n" +
                         summary(1, 1, 0));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(test::read_file(dir / "first/f1_rgb.png"), single_run_png(1, first_gain));
    EXPECT_FALSE(fs::exists(dir / "second/f2_rgb.png"));
}

// A console that takes no bytes holds up no conversion, and the first stop signal still ends the
// watch at once.
TEST_F(WatchFolder, ConvertsOnWhileTheConsoleTakesNothingAndEndsOnTheFirstSignal) {
    start({"-j", "2"});
    ASSERT_TRUE(saw(ready));
    run_->shrink_output_pipe();
    // Their lines are more than the pipe holds.
    for (int i = 0; i < 200; ++i) {
        char name[16];
        std::snprintf(name, sizeof name, "b%d.raw", 1000 + i);
        move_in(name, {1});
    }
    move_in("good.raw", test::random_frame(1));
    ASSERT_TRUE(comes_to_pass([&] { return fs::exists(dir / "cap/good_rgb.png"); }));
    const auto sent = std::chrono::steady_clock::now();
    run_->send_signal(SIGTERM);
    EXPECT_TRUE(run_->ends_within(std::chrono::seconds(3)));
    EXPECT_LT(std::chrono::steady_clock::now() - sent, std::chrono::seconds(3));
    const test::run_result r = ended();
    EXPECT_EQ(r.status, 128 + SIGTERM);
    EXPECT_EQ(test::read_file(dir / "cap/good_rgb.png"), single_run_png(1, first_gain));
    expect_no_temporaries("cap");
}

// A dark replaced while the watch runs is read again and used from the next frame on; one of
// the wrong size is refused and the one in use stays. Without a gain file the unity gains stay,
// and replacing the dark says nothing of them.
TEST_F(WatchFolder, ReadsTheDarkAgainWhenItIsReplaced) {
    fs::remove(dir / "bin/zel_flat.raw");
    for (const auto& [name, level] : {std::pair{"d3.raw", 3}, std::pair{"d9.raw", 9}}) {
        test::write_file(dir / name, std::vector<std::uint8_t>(raw_frame_bytes, level));
        test::write_file(dir / "ref.raw", test::random_frame(level));
        ASSERT_EQ(run({"--batch", "--dark", name, "ref.raw"}).status, 0);
        fs::rename(dir / "ref_rgb.png", dir / (std::string{name} + ".png"));
    }
    // Written beside it and renamed over it, as zeldark --replace does.
    const auto replace_dark = [&](const std::vector<std::uint8_t>& bytes) {
        test::write_file(dir / "dark.new", bytes);
        fs::rename(dir / "dark.new", dir / "dark.raw");
    };
    replace_dark(test::read_file(dir / "d3.raw"));
    start({"--dark", "dark.raw", "-j", "1"});
    const std::string started =
        "bin/zel_flat.raw flatfield not found\n"
        "dark frame dark.raw subtracted from every frame\n" +
        ready;
    ASSERT_TRUE(saw(started));
    put_frame("cap/f1.raw", 3);
    ASSERT_TRUE(saw(done("cap/f1.raw")));
    replace_dark(std::vector<std::uint8_t>(raw_frame_bytes - 1, 9));
    ASSERT_TRUE(saw("ERROR reading dark.raw: 307199 bytes, a dark frame needs exactly 307200\n"));
    put_frame("cap/f2.raw", 3);
    ASSERT_TRUE(saw(done("cap/f2.raw")));
    replace_dark(test::read_file(dir / "d9.raw"));
    ASSERT_TRUE(saw("dark frame dark.raw reloaded\n"));
    put_frame("cap/f3.raw", 9);
    ASSERT_TRUE(saw(done("cap/f3.raw")));
    const test::run_result r = stop();
    EXPECT_EQ(r.out,
              test::banner + started + done("cap/f1.raw") +
                  "ERROR reading dark.raw: 307199 bytes, a dark frame needs exactly 307200\n" +
                  done("cap/f2.raw") + "dark frame dark.raw reloaded\n" + done("cap/f3.raw") +
                  summary(3, 3, 0));
    EXPECT_EQ(test::read_file(dir / "cap/f1_rgb.png"), test::read_file(dir / "d3.raw.png"));
    EXPECT_EQ(test::read_file(dir / "cap/f2_rgb.png"), test::read_file(dir / "d3.raw.png"));
    EXPECT_EQ(test::read_file(dir / "cap/f3_rgb.png"), test::read_file(dir / "d9.raw.png"));
}

// The batch's options in the watch: the dark subtracted, the depth asked, and --quiet keeping
// the failures' lines.
TEST_F(WatchFolder, ConvertsWithADarkAtTheDepthAskedAndQuietly) {
    test::write_file(dir / "dark.raw", std::vector<std::uint8_t>(raw_frame_bytes, 3));
    put_frame("ref.raw", 1);
    const test::run_result batch =
        run({"--batch", "--dark", "dark.raw", "--depth", "16", "ref.raw"});
    ASSERT_EQ(batch.status, 0) << batch.out;
    start({"--dark", "dark.raw", "--depth=16", "--quiet"});
    ASSERT_TRUE(saw("dark frame dark.raw subtracted from every frame\n" + ready));
    move_in("f1.raw", test::random_frame(1));
    move_in("short.raw", {1, 2});
    ASSERT_TRUE(saw("ERROR reading cap/short.raw: 2 bytes, a frame needs 307200\n"));
    ASSERT_TRUE(comes_to_pass([&] { return fs::exists(dir / "cap/f1_rgb.png"); }));
    const test::run_result r = stop();
    EXPECT_EQ(r.out, test::banner + "dark frame dark.raw subtracted from every frame\n" + ready +
                         "ERROR reading cap/short.raw: 2 bytes, a frame needs 307200\n" +
                         summary(2, 1, 1));
    EXPECT_EQ(test::read_file(dir / "cap/f1_rgb.png"), test::read_file(dir / "ref_rgb.png"));
}

TEST_F(WatchFolder, ConvertsAtTheCompressionLevelAsked) {
    put_frame("ref.raw", 1);
    const test::run_result batch = run({"--batch", "--compression=fastest", "ref.raw"});
    ASSERT_EQ(batch.status, 0) << batch.out;
    start({"--compression", "fastest"});
    ASSERT_TRUE(saw(ready));
    move_in("f1.raw", test::random_frame(1));
    ASSERT_TRUE(comes_to_pass([&] { return fs::exists(dir / "cap/f1_rgb.png"); }));
    const test::run_result r = stop();
    EXPECT_EQ(r.out,
              test::banner + ready + "cap/f1.raw -> cap/f1_rgb.png : Done!\n" + summary(1, 1, 0));
    EXPECT_EQ(test::read_file(dir / "cap/f1_rgb.png"), test::read_file(dir / "ref_rgb.png"));
}

TEST_F(WatchFolder, RefusesWhatItCannotWatchBeforeAnyFrame) {
    test::write_file(dir / "file", {1});
    // Its command line refused with status 2, what it cannot watch or read with 255.
    struct refused_case {
        std::vector<std::string> args;
        std::string out;
        int status;
    };
    const refused_case cases[] = {
        {{"--watch"}, "ERROR --watch needs the folder to watch\n", 2},
        {{"--watch", "none"},
         "ERROR watching none: No such file or directory\n",
         test::bad_input_status},
        {{"--watch", "file"}, "ERROR watching file: Not a directory\n", test::bad_input_status},
        {{"--watch", "cap", "--out", "none"}, "ERROR none is not a directory\n", 2},
        {{"--watch", "cap", "--flat", "none.raw"},
         "ERROR reading none.raw: No such file or directory\n",
         test::bad_input_status},
        {{"--watch", "cap", "--match"},
         "zel2rgb: option '--match' requires an argument\n"
         "Try 'zel2rgb --help' for more information.\n",
         2},
    };
    for (const refused_case& c : cases) {
        const test::run_result r = run(c.args);
        EXPECT_EQ(r.out, test::banner + c.out) << c.args.back();
        EXPECT_EQ(r.status, c.status) << c.args.back();
    }
}

// A frame's failure on standard error, its success and the summary on standard output. One job:
// the failure's line is out before the next frame is taken.
TEST_F(WatchFolder, PutsAFailureOnStandardError) {
    start({"--jobs", "1"}, false, true);
    ASSERT_TRUE(saw(ready));
    move_in("short.raw", {1, 2});
    move_in("f1.raw", test::random_frame(1));
    ASSERT_TRUE(saw(test::done("cap/f1.raw")));
    const test::run_result r = stop();
    EXPECT_EQ(r.out, test::banner + ready + test::done("cap/f1.raw") + test::summary(2, 1, 1));
    EXPECT_EQ(r.err, "ERROR reading cap/short.raw: 2 bytes, a frame needs 307200\n");
}

// A dark that is not exactly a frame ends the watch before it looks at the folder: the frames
// waiting there, which a catch-up would convert, are left as they are, and nothing is written.
TEST_F(WatchFolder, RefusesADarkOfAnyOtherSizeBeforeAnyFrame) {
    put_frame("cap/f1.raw", 1);
    fs::create_directory(dir / "pics");
    const std::pair<std::size_t, std::string> darks[] = {
        {0, "0 bytes"},
        {raw_frame_bytes - 1, "307199 bytes"},
        {raw_frame_bytes + 1, "307201 bytes"},
        {flat_field_bytes, "1843200 bytes"},
    };
    for (const auto& [size, said] : darks) {
        test::write_file(dir / "cap/dark.raw", test::frame_of_size(size));
        for (const std::string out : {"", "--out=pics"}) {
            std::vector<std::string> args = {"--watch", "cap", "--dark", "cap/dark.raw"};
            if (!out.empty()) args.push_back(out);
            const test::run_result r = run(args);
            EXPECT_EQ(r.out, test::banner + "ERROR reading cap/dark.raw: " + said +
                                 ", a dark frame needs exactly 307200\n")
                << said << out;
            EXPECT_EQ(r.status, test::bad_input_status) << said << out;
            EXPECT_EQ(test::list_dir(dir / "cap"),
                      (std::vector<std::string>{"dark.raw", "f1.raw"}));
            EXPECT_TRUE(test::list_dir(dir / "pics").empty());
        }
    }
}

// The watch holds its folder open, so that its files are always that folder's: an unmount of its
// file system is refused while it runs, and a lazy one leaves the name leading elsewhere, which
// ends the watch.
class WatchUnmount : public WatchFolder {};

TEST_F(WatchUnmount, EndsWhenItsFileSystemIsDetachedAndKeepsItMountedOtherwise) {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting a file system needs root";
    if (::mount("zel-watch", (dir / "cap").c_str(), "tmpfs", 0, nullptr) != 0)
        GTEST_SKIP() << "this system refuses a tmpfs mount: " << std::strerror(errno);
    // Whatever becomes of the test, the mount goes with it.
    const std::unique_ptr<const fs::path, void (*)(const fs::path*)> mounted(
        &dir.path(), [](const fs::path* at) { ::umount2((*at / "cap").c_str(), MNT_DETACH); });
    start();
    ASSERT_TRUE(saw(ready));
    put_frame("cap/f1.raw", 1);
    ASSERT_TRUE(comes_to_pass([&] { return fs::exists(dir / "cap/f1_rgb.png"); }));
    ASSERT_TRUE(saw(done("cap/f1.raw")));
    EXPECT_EQ(::umount((dir / "cap").c_str()), -1);
    EXPECT_EQ(errno, EBUSY);
    ASSERT_EQ(::umount2((dir / "cap").c_str(), MNT_DETACH), 0);
    const test::run_result r = ended();
    EXPECT_EQ(r.out, test::banner + ready + done("cap/f1.raw") +
                         "ERROR watching cap: its name leads to another folder now\n" +
                         summary(1, 1, 0));
    EXPECT_EQ(r.status, 1);
}

#if defined(ZEL_FAULT_INJECTION)
// The state letter of a process as the kernel shows it ('T' while stopped), '?' once it is gone.
char process_state(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    const std::size_t end = line.rfind(')');
    return end != std::string::npos && end + 2 < line.size() ? line[end + 2] : '?';
}

class WatchFault : public WatchFolder {
  protected:
    // Whether the watch is stopped: at a stop fault point, or by a SIGSTOP of the test's.
    bool stopped() const { return process_state(run_->pid()) == 'T'; }
};

// The kernel's queue overflowing loses events: the watch looks at the whole folder again, and the
// frame whose event was lost is converted all the same.
TEST_F(WatchFault, AnOverflowedEventQueueLosesNoFrame) {
    fs::create_directory(dir / "pics");
    const test::scoped_environment fault{"ZEL_FAULT", "watch_overflow:2"};
    start({"--out", "pics"});
    ASSERT_TRUE(saw(ready));
    put_frame("cap/f1.raw", 1);
    ASSERT_TRUE(saw(done("cap/f1.raw", "pics")));
    put_frame("cap/f2.raw", 2);  // its event is the one lost
    ASSERT_TRUE(saw(done("cap/f2.raw", "pics")));
    const test::run_result r = stop();
    EXPECT_EQ(r.out, test::banner + ready + done("cap/f1.raw", "pics") +
                         done("cap/f2.raw", "pics") + summary(2, 2, 0));
    EXPECT_EQ(test::read_file(dir / "pics/f2_rgb.png"), single_run_png(2, first_gain));
}
// A frame rewritten while its first version is converted: the second conversion waits for the
// first, so that the newest bytes are the picture's whichever worker is slower.
TEST_F(WatchFault, ARewriteDuringAConversionConvertsAgainAfterIt) {
    const test::scoped_environment fault{"ZEL_FAULT", "delay_commit:1"};
    start({"-j", "4"});
    ASSERT_TRUE(saw(ready));
    move_in("f.raw", test::random_frame(1));
    ASSERT_TRUE(comes_to_pass([&] { return writes_a_picture(); }));
    put_frame("cap/f.raw", 2);
    ASSERT_TRUE(saw(done("cap/f.raw") + done("cap/f.raw")));
    const test::run_result r = stop();
    EXPECT_EQ(r.out,
              test::banner + ready + done("cap/f.raw") + done("cap/f.raw") + summary(1, 1, 0));
    EXPECT_EQ(test::read_file(dir / "cap/f_rgb.png"), single_run_png(2, first_gain));
}

// The same rewrite in place keeping the frame's size and time, as a clock coarser than the writes
// would: only its event tells, and that is enough for the frame to be converted again.
TEST_F(WatchFault, ARewriteThatKeepsTheFramesTimeDuringAConversionConvertsAgain) {
    const test::scoped_environment fault{"ZEL_FAULT", "delay_commit:1"};
    start({"-j", "4"});
    ASSERT_TRUE(saw(ready));
    move_in("f.raw", test::random_frame(1));
    ASSERT_TRUE(comes_to_pass([&] { return writes_a_picture(); }));
    const auto first_time = fs::last_write_time(dir / "cap/f.raw");
    put_frame("cap/f.raw", 2);
    fs::last_write_time(dir / "cap/f.raw", first_time);
    ASSERT_TRUE(saw(done("cap/f.raw") + done("cap/f.raw")));
    const test::run_result r = stop();
    EXPECT_EQ(r.out,
              test::banner + ready + done("cap/f.raw") + done("cap/f.raw") + summary(1, 1, 0));
    EXPECT_EQ(test::read_file(dir / "cap/f_rgb.png"), single_run_png(2, first_gain));
}

// The folder moved away while a picture is written, another made at its name: the picture goes
// into neither, its temporary goes too, and the watch ends.
TEST_F(WatchFault, APictureIsNotCommittedOnceItsFolderIsMovedAway) {
    const test::scoped_environment fault{"ZEL_FAULT", "stop_writing:1"};
    start();
    ASSERT_TRUE(saw(ready));
    move_in("f.raw", test::random_frame(1));
    ASSERT_TRUE(comes_to_pass([&] { return stopped(); }));
    fs::rename(dir / "cap", dir / "moved");
    fs::create_directory(dir / "cap");
    run_->send_signal(SIGCONT);
    const test::run_result r = ended();
    EXPECT_EQ(r.out, test::banner + ready + "ERROR watching cap: moved\n" +
                         "Error writing cap/f_rgb.png: Stale file handle\n" + summary(1, 0, 1));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(test::list_dir(dir / "moved"), (std::vector<std::string>{"f.raw"}));
    EXPECT_TRUE(test::list_dir(dir / "cap").empty());
}

// A frame the catch-up queued behind another, rewritten in place keeping its time while it
// waits: its event makes it a frame to convert, no longer one whose picture may be current.
TEST_F(WatchFault, AnEventForAFrameTheCatchUpQueuedConvertsItWhateverItsTime) {
    put_frame("cap/a.raw", 1);
    put_frame("cap/f.raw", 2);
    test::write_file(dir / "cap/f_rgb.png", single_run_png(2, first_gain));
    const auto frame_time = fs::last_write_time(dir / "cap/f.raw");
    for (const char* file : {"bin/zel_flat.raw", "cap/f_rgb.png"})
        fs::last_write_time(dir / file, frame_time);
    const test::scoped_environment fault{"ZEL_FAULT", "delay_commit:1"};
    start({"-j", "1"});
    ASSERT_TRUE(saw(ready));
    ASSERT_TRUE(comes_to_pass([&] { return writes_a_picture(); }));
    put_frame("cap/f.raw", 6);
    fs::last_write_time(dir / "cap/f.raw", frame_time);
    ASSERT_TRUE(saw(done("cap/a.raw") + done("cap/f.raw")));
    const test::run_result r = stop();
    EXPECT_EQ(r.out,
              test::banner + ready + done("cap/a.raw") + done("cap/f.raw") + summary(2, 2, 0));
    EXPECT_EQ(test::read_file(dir / "cap/f_rgb.png"), single_run_png(6, first_gain));
}

// A sweep at start that opened a killed run's temporary removes only that file: another made at
// its name since (a live run's, after another sweep removed the first) stays.
TEST_F(WatchFault, TheSweepAtStartRemovesOnlyTheStaleFileItOpened) {
    test::write_file(dir / "cap/.zel2rgb-AbC123", {1});
    const test::scoped_environment fault{"ZEL_FAULT", "stop_cleaning:1"};
    start();
    ASSERT_TRUE(comes_to_pass([&] { return stopped(); }));
    fs::remove(dir / "cap/.zel2rgb-AbC123");
    test::write_file(dir / "cap/.zel2rgb-AbC123", {2});
    run_->send_signal(SIGCONT);
    ASSERT_TRUE(saw(ready));
    const test::run_result r = stop();
    EXPECT_EQ(r.out, test::banner + ready + summary(0, 0, 0));
    EXPECT_EQ(test::read_file(dir / "cap/.zel2rgb-AbC123"), (std::vector<std::uint8_t>{2}));
}

// The same rewrite with its event lost to an overflow: the rescan finds the name in flight, and
// once that conversion ends its picture records the old bytes, so the frame is converted again.
TEST_F(WatchFault, ARewriteWhoseEventIsLostDuringAConversionIsConvertedAfterIt) {
    const test::scoped_environment fault{"ZEL_FAULT", "delay_commit:1,watch_overflow:2"};
    start({"-j", "4"});
    ASSERT_TRUE(saw(ready));
    move_in("f.raw", test::random_frame(1));
    ASSERT_TRUE(comes_to_pass([&] { return writes_a_picture(); }));
    // A time of its own, however coarse the clock: the first picture records the old one.
    const auto first_time = fs::last_write_time(dir / "cap/f.raw");
    move_in("f.raw", test::random_frame(2));
    fs::last_write_time(dir / "cap/f.raw", first_time + std::chrono::seconds(1));
    ASSERT_TRUE(saw(done("cap/f.raw") + done("cap/f.raw")));
    const test::run_result r = stop();
    EXPECT_EQ(r.out,
              test::banner + ready + done("cap/f.raw") + done("cap/f.raw") + summary(1, 1, 0));
    EXPECT_EQ(test::read_file(dir / "cap/f_rgb.png"), single_run_png(2, first_gain));
}

// A writer that opens the frame while it is read breaks the watch's lease: that read is
// abandoned, and the writer's close brings the frame again.
TEST_F(WatchFault, AbandonsAReadThatAWriterBreaksInto) {
    const test::scoped_environment fault{"ZEL_FAULT", "stop_reading_frame:1"};
    start();
    ASSERT_TRUE(saw(ready));
    move_in("f.raw", test::random_frame(1));
    ASSERT_TRUE(comes_to_pass([&] { return stopped(); }));
    // Refused while the lease is held, and the lease is told to end.
    EXPECT_EQ(::open((dir / "cap/f.raw").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC), -1);
    EXPECT_EQ(errno, EWOULDBLOCK);
    run_->send_signal(SIGCONT);
    put_frame("cap/f.raw", 2);  // its open waits for the lease to go
    ASSERT_TRUE(saw(done("cap/f.raw")));
    const test::run_result r = stop();
    EXPECT_EQ(r.out, test::banner + ready + done("cap/f.raw") + summary(1, 1, 0));
    EXPECT_EQ(test::read_file(dir / "cap/f_rgb.png"), single_run_png(2, first_gain));
}

// A frame's close is told a moment before the kernel stops counting its writer, which refuses
// the lease as if it still wrote (a rewrite over a truncation on ext4 widens the moment); no
// other event comes, so the frame is taken once the lease is granted.
TEST_F(WatchFault, TakesAFrameWhoseWriterStillLetsGoWhenItsCloseIsTold) {
    const test::scoped_environment fault{"ZEL_FAULT", "lease_closing:1"};
    start();
    ASSERT_TRUE(saw(ready));
    move_in("f1.raw", test::random_frame(1));
    ASSERT_TRUE(saw(done("cap/f1.raw")));
    const test::run_result r = stop();
    EXPECT_EQ(r.out, test::banner + ready + done("cap/f1.raw") + summary(1, 1, 0));
    EXPECT_EQ(test::read_file(dir / "cap/f1_rgb.png"), single_run_png(1, first_gain));
}

// A writer's close is told before its hold on the file ends (ext4 writes out a truncated file's
// blocks in between): a read in that moment finds the file held, with no close left to come, and
// the watch takes it once it is let go. Each case's last read is the one that finds it held.
TEST_F(WatchFault, TakesAFrameFoundHeldAfterItsCloseWasTold) {
    struct step {
        const char* name;
        std::uint32_t seed;  // of its frame; 0 for a sidecar, which is no frame
        std::string line;
    };
    const std::string shortfall = "ERROR reading cap/x.aaa: 2 bytes, a frame needs 307200\n";
    const std::string refusal = "ERROR cap/x_rgb.png is also the output of cap/x.bin\n";
    struct held_case {
        const char* label;
        std::vector<step> steps;
        std::string summary;
        std::uint32_t picture;  // the seed of cap/x_rgb.png's frame
    };
    const held_case cases[] = {
        {"a new frame", {{"x.raw", 1, done("cap/x.raw")}}, summary(1, 1, 0), 1},
        {"a frame written again in place",
         {{"x.raw", 1, done("cap/x.raw")}, {"x.raw", 2, done("cap/x.raw")}},
         summary(1, 1, 0),
         2},
        {"a frame written again in place, whose picture is another's",
         {{"x.bin", 1, done("cap/x.bin")}, {"x.raw", 2, refusal}, {"x.raw", 3, refusal}},
         summary(2, 1, 1),
         1},
        {"a sidecar, shorter than a frame", {{"x.aaa", 0, shortfall}}, summary(1, 0, 1), 0},
    };
    for (const held_case& c : cases) {
        fs::remove_all(dir / "cap");
        fs::create_directories(dir / "cap");
        const std::string fault = "held_after_close:" + std::to_string(c.steps.size());
        const test::scoped_environment held{"ZEL_FAULT", fault};
        start({"--match", "*", "-j", "1"});
        ASSERT_TRUE(saw("watching cap for *\n")) << c.label;
        std::string lines;
        for (const step& s : c.steps) {
            const fs::path file = dir / "cap" / s.name;
            if (s.seed == 0) {
                test::write_file(file, {'{', '}'});
            } else {
                test::write_file(file, test::random_frame(s.seed));
            }
            lines += s.line;
            ASSERT_TRUE(saw(lines)) << c.label;
        }
        const test::run_result r = stop();
        EXPECT_EQ(r.out, test::banner + "watching cap for *\n" + lines + c.summary) << c.label;
        if (c.picture != 0) {
            EXPECT_EQ(test::read_file(dir / "cap/x_rgb.png"), single_run_png(c.picture, first_gain))
                << c.label;
        } else {
            EXPECT_FALSE(fs::exists(dir / "cap/x_rgb.png")) << c.label;
        }
    }
}

// A frame's writer closes it while the watch looks at the names made: after the look that found
// it still written (its close comes with the next events), or after a look at a name made just
// before it (its close is queued behind that look, before its own). The close is its one event:
// a worker that converts it before the watch goes on to its next name converts it once.
TEST_F(WatchFault, AFrameClosedAsTheNamesMadeAreLookedAtIsConvertedOnce) {
    struct closing_case {
        const char* label;
        bool another_first;  // a sidecar linked in just before the frame is made
    };
    const closing_case cases[] = {{"closed after its own look", false},
                                  {"closed after a look at another name", true}};
    for (const closing_case& c : cases) {
        fs::remove_all(dir / "cap");
        fs::create_directories(dir / "cap");
        const test::scoped_environment fault{"ZEL_FAULT", "stop_looked_at:1,hold_offered:1"};
        start({"-j", "1"});
        ASSERT_TRUE(saw(ready)) << c.label;
        // The names made while the watch is stopped: one read tells of them all.
        run_->send_signal(SIGSTOP);
        ASSERT_TRUE(comes_to_pass([&] { return stopped(); })) << c.label;
        if (c.another_first) {
            test::write_file(dir / "note", {1});
            fs::create_hard_link(dir / "note", dir / "cap/a.txt");
        }
        const int writer =
            ::open((dir / "cap/f.raw").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        ASSERT_GE(writer, 0) << c.label;
        const std::vector<std::uint8_t> frame = test::random_frame(1);
        EXPECT_EQ(::write(writer, frame.data(), frame.size()), static_cast<ssize_t>(frame.size()));
        run_->send_signal(SIGCONT);
        const bool looked = comes_to_pass([&] { return stopped(); });  // at the first name made
        ::close(writer);
        ASSERT_TRUE(looked) << c.label;
        run_->send_signal(SIGCONT);
        ASSERT_TRUE(saw(done("cap/f.raw"))) << c.label;
        // Queued behind whatever the watch made of the frame's events.
        move_in("g.raw", test::random_frame(2));
        ASSERT_TRUE(saw(done("cap/g.raw"))) << c.label;
        const test::run_result r = stop();
        EXPECT_EQ(r.out,
                  test::banner + ready + done("cap/f.raw") + done("cap/g.raw") + summary(2, 2, 0))
            << c.label;
        EXPECT_EQ(test::read_file(dir / "cap/f_rgb.png"), single_run_png(1, first_gain)) << c.label;
    }
}

// Where no lease can be had, a frame is taken once it stays unchanged for a while, said once.
TEST_F(WatchFault, WithoutALeaseTakesAFrameOnceItStaysUnchanged) {
    const test::scoped_environment fault{"ZEL_FAULT", "lease_refused:1+"};
    start({"-j", "1"});
    ASSERT_TRUE(saw(ready));
    move_in("f1.raw", test::random_frame(1));
    move_in("f2.raw", test::random_frame(2));
    ASSERT_TRUE(saw(done("cap/f2.raw")));
    const test::run_result r = stop();
    EXPECT_EQ(r.out, test::banner + ready +
                         "frames of cap without a lease (another owner's, a network file "
                         "system's) are taken once unchanged for 1 s\n" +
                         done("cap/f1.raw") + done("cap/f2.raw") + summary(2, 2, 0));
    EXPECT_EQ(test::read_file(dir / "cap/f2_rgb.png"), single_run_png(2, first_gain));
}

// Without a lease, a frame changed as it settles is looked at again until it stays the same, so
// that its picture is of its last bytes. Written through another of its names, outside the
// folder, it tells the watch nothing, as a writer on another machine of a network file system.
TEST_F(WatchFault, WithoutALeaseAFrameChangedAsItSettlesIsTakenOnceItStaysTheSame) {
    const test::scoped_environment fault{"ZEL_FAULT",
                                         "lease_refused:1,stop_settling:1,stop_settling:2"};
    start({"-j", "1"});
    ASSERT_TRUE(saw(ready));
    test::write_file(dir / "incoming", test::random_frame(1));
    fs::create_hard_link(dir / "incoming", dir / "writer");
    fs::rename(dir / "incoming", dir / "cap/f.raw");
    for (const std::uint32_t seed : {2U, 3U}) {
        // Stopped before it looks again, or converted what it read without looking.
        ASSERT_TRUE(comes_to_pass([&] { return stopped() || fs::exists(dir / "cap/f_rgb.png"); }));
        ASSERT_TRUE(stopped()) << "taken before frame " << seed << " was written";
        test::write_file(dir / "writer", test::random_frame(seed));  // in place
        run_->send_signal(SIGCONT);
    }
    ASSERT_TRUE(saw(done("cap/f.raw")));
    const test::run_result r = stop();
    EXPECT_EQ(r.out, test::banner + ready +
                         "frames of cap without a lease (another owner's, a network file "
                         "system's) are taken once unchanged for 1 s\n" +
                         done("cap/f.raw") + summary(1, 1, 0));
    EXPECT_EQ(test::read_file(dir / "cap/f_rgb.png"), single_run_png(3, first_gain));
}

// Rescans after lost events look at every frame again: one that failed is not failed again
// until it changes.
TEST_F(WatchFault, ARescanFailsAFrameOncePerVersion) {
    const test::scoped_environment fault{"ZEL_FAULT", "watch_overflow:2+"};
    start({"-j", "1"});
    ASSERT_TRUE(saw(ready));
    move_in("bad.raw", {1});
    ASSERT_TRUE(saw("ERROR reading cap/bad.raw: 1 bytes, a frame needs 307200\n"));
    move_in("f1.raw", test::random_frame(1));
    ASSERT_TRUE(saw(done("cap/f1.raw")));
    move_in("f2.raw", test::random_frame(2));
    ASSERT_TRUE(saw(done("cap/f2.raw")));
    const test::run_result r = stop();
    EXPECT_EQ(r.out, test::banner + ready +
                         "ERROR reading cap/bad.raw: 1 bytes, a frame needs 307200\n" +
                         done("cap/f1.raw") + done("cap/f2.raw") + summary(3, 2, 1));
}

TEST_F(WatchFault, NamesTheSystemLimitThatRefusedTheWatch) {
    const test::scoped_environment fault{"ZEL_FAULT", "watch_limit"};
    const test::run_result r = run({"--watch", "cap"});
    EXPECT_EQ(r.out, test::banner +
                         "ERROR watching cap: the system's inotify watches are used up (raise "
                         "fs.inotify.max_user_watches, e.g. sysctl "
                         "fs.inotify.max_user_watches=524288)\n");
    EXPECT_EQ(r.status, test::bad_input_status);
}
#endif

}  // namespace
}  // namespace zel
