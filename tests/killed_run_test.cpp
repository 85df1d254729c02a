// Runs killed, or stopped, with their temporaries in place (the fault build's stop points), and a
// batch into the same folder: it removes a dead run's temporary, never a live one's, whatever
// moment of its making the live run was stopped at.
#include <gtest/gtest.h>

#if defined(ZEL_FAULT_INJECTION) && !defined(_WIN32)

#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <string>
#include <vector>

#include "core/flat_field.hpp"
#include "io/stale_temporaries.hpp"
#include "reliability_support.hpp"
#include "watch_support.hpp"

namespace zel {
namespace {

namespace fs = test::fs;

// The names of temporaries in `folder`.
std::vector<std::string> temporaries_in(const fs::path& folder) {
    std::vector<std::string> found;
    for (const std::string& name : test::list_dir(folder)) {
        if (name.starts_with(".zel2rgb-")) found.push_back(name);
    }
    return found;
}

// frame.raw stopped or killed in the middle of its picture, and other.raw converted by a batch
// meanwhile or afterwards, both compared with what a single run writes alone.
class KilledRuns : public test::converter_fixture, public ::testing::Test {
  protected:
    KilledRuns() {
        put_gains(test::gain_file_of_size(UNITY_GAIN, flat_field_bytes));
        fs::create_directory(dir / "pics");
        test::write_file(dir / "frame.raw", test::random_frame(1));
        test::write_file(dir / "other.raw", test::random_frame(2));
    }

    std::vector<std::uint8_t> single_run_png(std::uint32_t n) const {
        return test::single_run_png(n, UNITY_GAIN);
    }

    // The batch of other.raw, without faults (it runs inside a stopped run, whose ZEL_FAULT it
    // would inherit), into `out` when given: its exact console, its picture.
    void batch_other(const std::string& out = {}) const {
        test::unset_environment("ZEL_FAULT");
        std::vector<std::string> args = {"--batch", "other.raw"};
        if (!out.empty()) args.insert(args.begin() + 1, {"--out", out});
        const std::string picture = out.empty() ? "other_rgb.png" : out + "/other_rgb.png";
        const test::run_result r = run(args);
        EXPECT_EQ(r.out, test::banner + "other.raw -> " + picture + " : Done!\n" +
                             "1 frame: 1 converted, 0 failed\n");
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(test::read_file(dir / picture), single_run_png(2));
    }

    // A run of frame.raw that the fault build stops at `stop`, `at_stop` called there.
    test::run_result run_frame(const std::vector<std::string>& args, const char* stop,
                               const std::function<void(pid_t)>& at_stop) const {
        const test::scoped_environment fault{"ZEL_FAULT", stop};
        int stops = 0;
        const test::run_result r = run(args, {.on_stop = [&](pid_t pid) {
                                           ++stops;
                                           at_stop(pid);
                                       }});
        EXPECT_EQ(stops, 1);
        return r;
    }
};

TEST_F(KilledRuns, TheNextBatchIntoTheFolderRemovesWhatAKillLeft) {
    // Beside the frame, and under --out: the folder is the pictures'.
    for (const std::string out : {"", "pics"}) {
        const fs::path folder = out.empty() ? dir.path() : dir / out;
        std::vector<std::string> args = {"--batch", "frame.raw"};
        if (!out.empty()) args.insert(args.begin() + 1, {"--out", out});
        const test::run_result killed =
            run_frame(args, "stop_writing:2", [](pid_t pid) { ::kill(pid, SIGKILL); });
        EXPECT_EQ(killed.status, 128 + SIGKILL);
        ASSERT_EQ(temporaries_in(folder).size(), 1U) << out;

        batch_other(out);
        EXPECT_EQ(temporaries_in(folder), std::vector<std::string>{}) << out;
        EXPECT_FALSE(fs::exists(folder / "frame_rgb.png")) << out;
    }
}

TEST_F(KilledRuns, ALiveRunsTemporaryIsNeverTouched) {
    const test::run_result r = run_frame({"frame.raw"}, "stop_writing:2", [&](pid_t) {
        const std::vector<std::string> live = temporaries_in(dir.path());
        ASSERT_EQ(live.size(), 1U);
        const std::vector<std::uint8_t> written = test::read_file(dir / live[0]);
        batch_other();
        EXPECT_EQ(temporaries_in(dir.path()), live);
        EXPECT_EQ(test::read_file(dir / live[0]), written);
    });
    EXPECT_EQ(r.out, test::banner + "frame.raw -> frame_rgb.png : Done!");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(test::read_file(dir / "frame_rgb.png"), single_run_png(1));
    EXPECT_EQ(temporaries_in(dir.path()), std::vector<std::string>{});
}

// A cleaner that comes between the creation of a temporary and its creator's lock: it holds the
// lock when the creator tries (a test's lock stands for it), or has removed the file already (a
// batch's sweep). Either way the file is the cleaner's: the creator makes another and finishes.
enum class cleaner { holding, done };

struct race_case {
    const char* label;
    cleaner when;
};

void PrintTo(const race_case& c, std::ostream* os) {
    *os << c.label;
}

class CreatorRace : public KilledRuns, public ::testing::WithParamInterface<race_case> {};

TEST_P(CreatorRace, TheCreatorLeavesTheFileToTheCleanerAndMakesAnother) {
    int lock_fd = -1;
    std::string taken;
    const test::run_result r = run_frame({"frame.raw"}, "stop_creating_temp", [&](pid_t) {
        const std::vector<std::string> made = temporaries_in(dir.path());
        ASSERT_EQ(made.size(), 1U);
        taken = made[0];
        if (GetParam().when == cleaner::done) {
            batch_other();
            EXPECT_EQ(temporaries_in(dir.path()), std::vector<std::string>{});
            return;
        }
        lock_fd = ::open((dir / taken).c_str(), O_RDWR | O_CLOEXEC);
        struct flock whole {};
        whole.l_type = F_WRLCK;
        whole.l_whence = SEEK_SET;
        EXPECT_EQ(::fcntl(lock_fd, F_OFD_SETLK, &whole), 0);
    });
    EXPECT_EQ(r.out, test::banner + "frame.raw -> frame_rgb.png : Done!");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(test::read_file(dir / "frame_rgb.png"), single_run_png(1));
    if (GetParam().when == cleaner::holding) {
        // Left as it was, for its cleaner to remove.
        EXPECT_EQ(temporaries_in(dir.path()), std::vector<std::string>{taken});
        EXPECT_EQ(fs::file_size(dir / taken), 0U);
        ::close(lock_fd);
        EXPECT_EQ(remove_stale_temporaries(test::utf8_of(dir.path())), 1U);
    }
    EXPECT_EQ(temporaries_in(dir.path()), std::vector<std::string>{});
}

const race_case race_cases[] = {
    {"HoldingTheLock", cleaner::holding},
    {"DoneBeforeTheLock", cleaner::done},
};

INSTANTIATE_TEST_SUITE_P(CleanerFirst, CreatorRace, ::testing::ValuesIn(race_cases),
                         [](const auto& info) { return std::string{info.param.label}; });

}  // namespace
}  // namespace zel

#endif
