// The programs under the limits a shell sets on a process: a small stack (`ulimit -s`) and a small
// address space (`ulimit -v`). What a run gives within them is what it gives without.
#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/flat_field.hpp"
#include "core/frame.hpp"
#include "frame/paths.hpp"
#include "io/process_limits.hpp"
#include "reliability_support.hpp"

namespace zel {
namespace {

namespace fs = test::fs;

constexpr std::uint16_t gain = 0x4000;

std::vector<std::string> put_frames(const fs::path& dir, int count) {
    std::vector<std::string> names;
    for (int n = 1; n <= count; ++n) {
        std::string name = "f";
        name += std::to_string(n);
        name += ".raw";
        names.push_back(name);
        test::write_file(dir / names.back(), test::random_frame(static_cast<std::uint32_t>(n)));
    }
    return names;
}

std::vector<std::string> with(std::vector<std::string> args, const std::vector<std::string>& more) {
    args.insert(args.end(), more.begin(), more.end());
    return args;
}

// Soft limits for the program alone, set in the child before it executes it.
test::controlled_run limited_to(int resource, rlim_t bytes) {
    return {.before_exec = [resource, bytes] {
        rlimit limit{};
        ::getrlimit(resource, &limit);
        limit.rlim_cur = std::min(bytes, limit.rlim_max);
        ::setrlimit(resource, &limit);
    }};
}

std::string done(const std::string& frame) {
    std::string line = frame;
    line += " -> ";
    line += output_name_of(frame);
    line += " : Done!";
    return line;
}

// The pictures a run left, removed for the next run.
test::file_snapshot take_pictures(const fs::path& dir, const std::vector<std::string>& frames) {
    test::file_snapshot pictures;
    for (const std::string& frame : frames) {
        const fs::path picture = dir / output_name_of(frame);
        if (!fs::exists(picture)) continue;
        pictures[output_name_of(frame)] = test::read_file(picture);
        fs::remove(picture);
    }
    return pictures;
}

class SmallStack : public test::converter_fixture, public ::testing::Test {};

// `ulimit -s 64`: the main thread's stack, and by default every thread's, is 64 KiB. A run within
// it prints and writes what it does without; none dies of SIGSEGV (a buffer of the gain file's
// second read took 64 KiB of the stack).
TEST_F(SmallStack, EveryFormRunsWithinAStackOf64KiB) {
    if (test::sanitized()) GTEST_SKIP() << "a sanitizer's frames need a larger stack";
    put_gains(test::gain_file_of_size(gain, flat_field_bytes));
    test::write_file(dir / "dark.raw", std::vector<std::uint8_t>(raw_frame_bytes, 3));
    const std::vector<std::string> frames = put_frames(dir.path(), 4);
    const std::vector<std::vector<std::string>> forms = {
        {"f1.raw"},
        with({"--batch", "--jobs", "1"}, frames),
        with({"--batch", "--jobs", "4"}, frames),
        with({"--batch", "--jobs", "4", "--depth", "16", "--dark", "dark.raw"}, frames),
    };
    for (const std::vector<std::string>& args : forms) {
        std::string shown;
        for (const std::string& arg : args) shown += " " + arg;
        const test::run_result free = run(args);
        ASSERT_EQ(free.status, 0) << shown << ": " << free.out;
        const test::file_snapshot pictures = take_pictures(dir.path(), frames);
        ASSERT_FALSE(pictures.empty()) << shown;
        const test::run_result small = run(args, limited_to(RLIMIT_STACK, 64 << 10));
        EXPECT_EQ(small.out, free.out) << shown;
        EXPECT_EQ(small.status, 0) << shown;
        EXPECT_EQ(take_pictures(dir.path(), frames), pictures) << shown;
    }
}

TEST_F(SmallStack, AWatchConvertsWithinAStackOf64KiB) {
    if (test::sanitized()) GTEST_SKIP() << "a sanitizer's frames need a larger stack";
    put_gains(test::gain_file_of_size(gain, flat_field_bytes));
    fs::create_directory(dir / "cap");
    const std::vector<std::string> frames = put_frames(dir.path(), 1);
    const test::run_result single = run(frames);
    ASSERT_EQ(single.status, 0) << single.out;
    const std::vector<std::uint8_t> picture = test::read_file(dir / output_name_of(frames[0]));
    test::running_binary watch(
        "/bin/sh",
        {"-c", "ulimit -s 64; exec \"$0\" --watch cap --jobs 2 --flat bin/zel_flat.raw",
         ZEL2RGB_BINARY},
        {dir.path(), "sh"});
    ASSERT_TRUE(watch.wait_for_output("watching cap for *.raw\n"));
    fs::rename(dir / frames[0], dir / "cap" / frames[0]);
    ASSERT_TRUE(watch.wait_for_output(done("cap/" + frames[0]) + "\n"));
    watch.send_signal(SIGTERM);
    const test::run_result r = watch.finish();
    EXPECT_EQ(r.out, test::banner + "watching cap for *.raw\n" + done("cap/" + frames[0]) +
                         "\n1 frame: 1 converted, 0 failed\n");
    EXPECT_EQ(r.status, 128 + SIGTERM);
    EXPECT_EQ(test::read_file(dir / "cap" / output_name_of(frames[0])), picture);
}

class AddressSpaceLimit : public test::converter_fixture, public ::testing::Test {};

// `ulimit -v` in KiB, as a shell takes it. A single run converts from about 11,300 KiB on; with
// stacks of the default 8 MiB (`ulimit -s 8192`) the workers and the name reader of a batch took
// the room its frames needed, at 16,000-17,999 and 24,000-25,999 KiB, and a malloc arena of 64 MiB
// a thread could never fit. At each limit where the single run converts, so does a batch, at
// one job and at four.
TEST_F(AddressSpaceLimit, ABatchConvertsWhereverASingleRunConverts) {
    if (test::sanitized())
        GTEST_SKIP() << "a sanitizer's shadow memory does not fit a memory limit";
    put_gains(test::gain_file_of_size(gain, flat_field_bytes));
    const std::vector<std::string> frames = put_frames(dir.path(), 4);
    ASSERT_EQ(run({frames[0]}).status, 0);
    const std::vector<std::uint8_t> picture = take_pictures(dir.path(), frames).begin()->second;
    ASSERT_EQ(run(with({"--batch", "--quiet"}, frames)).status, 0);
    const test::file_snapshot pictures = take_pictures(dir.path(), frames);

    const rlim_t kib_limits[] = {12'000, 16'000, 17'000, 24'000, 25'000, 26'000};
    int compared = 0;
    for (const rlim_t kib : kib_limits) {
        test::controlled_run limit = limited_to(RLIMIT_AS, kib << 10);
        const auto set_address_space = limit.before_exec;
        // The stacks of the report: whatever the tests inherit.
        limit.before_exec = [set_address_space] {
            limited_to(RLIMIT_STACK, rlim_t{8} << 20).before_exec();
            set_address_space();
        };
        const std::string at = std::to_string(kib) + " KiB";
        const test::run_result single = run({frames[0]}, limit);
        const test::file_snapshot single_picture = take_pictures(dir.path(), frames);
        if (single.status != 0) {
            EXPECT_LT(kib, rlim_t{16'000}) << "the single run at " << at << ": " << single.out;
            continue;
        }
        EXPECT_EQ(single.out, test::banner + done(frames[0])) << at;
        EXPECT_EQ(single_picture.begin()->second, picture) << at;
        ++compared;
        for (const char* jobs : {"1", "4"}) {
            const test::run_result batch = run(with({"--batch", "--jobs", jobs}, frames), limit);
            std::string expected = test::banner;
            for (const std::string& frame : frames) expected += done(frame) + "\n";
            EXPECT_EQ(batch.out, expected + "4 frames: 4 converted, 0 failed\n")
                << jobs << " jobs at " << at;
            EXPECT_EQ(batch.status, 0) << jobs << " jobs at " << at;
            EXPECT_EQ(take_pictures(dir.path(), frames), pictures) << jobs << " jobs at " << at;
        }
    }
    EXPECT_GE(compared, 5);
}

}  // namespace
}  // namespace zel

namespace zel {
namespace {

// What room_of_process() says in a child whose limits are set to known distances from what it
// holds: each figure is the limit less what is used, and no limit gives none.
std::string room_report() {
    std::string report;
    const auto expect = [&](bool holds, const char* what) {
        if (!holds) report += std::string(what) + "\n";
    };
    const auto open_now = [] {
        std::uint64_t open = 0;
        for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
            static_cast<void>(entry);
            ++open;
        }
        return open - 1;  // the iterator's own
    };
    rlimit files{};
    ::getrlimit(RLIMIT_NOFILE, &files);
    files.rlim_cur = open_now() + 10;
    ::setrlimit(RLIMIT_NOFILE, &files);
    expect(room_of_process().open_files == 10, "10 descriptors free");
    const int more[] = {::dup(0), ::dup(0), ::dup(0), ::dup(0)};
    expect(room_of_process().open_files == 6, "6 descriptors free after 4 more");
    for (const int fd : more) ::close(fd);

    rlimit tasks{};
    ::getrlimit(RLIMIT_NPROC, &tasks);
    // Any limit well above what the user runs; a system's own is often below 100000.
    if (tasks.rlim_max >= 10000) {
        const rlim_t limit = std::min<rlim_t>(tasks.rlim_max, 100000);
        tasks.rlim_cur = limit;
        ::setrlimit(RLIMIT_NPROC, &tasks);
        expect(room_of_process().threads == limit - 1, "the tasks less this one");
        std::thread second([] { std::this_thread::sleep_for(std::chrono::milliseconds(50)); });
        expect(room_of_process().threads == limit - 2, "the tasks less two");
        second.join();
    }

    rlimit space{};
    ::getrlimit(RLIMIT_AS, &space);
    const std::uint64_t room = std::uint64_t{256} << 20;
    std::FILE* statm = std::fopen("/proc/self/statm", "re");
    unsigned long long pages = 0;
    if (statm != nullptr) {
        if (std::fscanf(statm, "%llu", &pages) != 1) pages = 0;
        std::fclose(statm);
    }
    const std::uint64_t mapped = pages * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
    space.rlim_cur = mapped + room;
    ::setrlimit(RLIMIT_AS, &space);
    const std::optional<std::uint64_t> left = room_of_process().address_space;
    expect(left && *left <= room && *left + (std::uint64_t{4} << 20) >= room,
           "the address space less what is mapped");
#if defined(M_ARENA_MAX)
    // Under the limit the threads share the main arena: none reserves one of its own. A sanitizer's
    // allocator has no arenas of glibc's to share.
    fit_threads_to_limits();
    if (!test::sanitized())
        expect(room_of_process().thread_arena_bytes == 0, "no arena a thread under the limit");
#endif
    space.rlim_cur = RLIM_INFINITY;
    if (space.rlim_max == RLIM_INFINITY) {
        ::setrlimit(RLIMIT_AS, &space);
        expect(!room_of_process().address_space, "no address-space limit, no figure");
    }
    expect(room_of_process().thread_stack_bytes != 0, "a thread's stack");
    return report;
}

TEST(ProcessRoom, IsEachLimitLessWhatTheProcessHolds) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    std::fflush(nullptr);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(fds[0]);
        const std::string report = room_report();
        static_cast<void>(::write(fds[1], report.data(), report.size()));
        ::_exit(0);
    }
    ::close(fds[1]);
    std::string report;
    char buffer[256];
    for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;)
        report.append(buffer, static_cast<std::size_t>(n));
    ::close(fds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_EQ(report, "");
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace
}  // namespace zel
