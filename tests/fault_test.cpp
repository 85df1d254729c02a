// Every step of a run that can fail, made to fail by the fault-injection build: the run must say
// so, end with status 1, leave no file behind and keep an earlier output as it was.
#include <gtest/gtest.h>

#if !defined(_WIN32)
#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <chrono>
#include <csignal>
#include <functional>
#include <initializer_list>
#include <string_view>
#include <thread>
#include <tuple>

#include "chart.hpp"
#include "convert/conversion.hpp"
#include "core/fault.hpp"
#include "core/flat_field.hpp"
#include "io/cpu_budget.hpp"
#include "io/output_file.hpp"
#include "reliability_support.hpp"

namespace zel {
namespace {

enum class picture {
    random,   // compresses badly: the output takes many writes, the first ones inside libpng
    uniform,  // fits the stream's buffer: its only write happens in the final flush
};

struct fault_case {
    const char* label;
    const char* fault;  // ZEL_FAULT
    std::string out;    // console after the banner
    picture frame = picture::random;
    bool gain_file = true;
    bool replaces_output = false;  // the step failed after the rename: the new file stays
    int status = 1;
};

#if defined(_WIN32)
// The rows whose step Windows does not have on its own.
const char* windows_skip_reason(const fault_case& c) {
    const std::string_view fault = c.fault;
    if (fault.starts_with("write") || fault.starts_with("short_write"))
        return "one write of the output fails through glibc's fopencookie; Windows' runtime has "
               "no counterpart";
    if (fault.starts_with("sync_directory"))
        return "MoveFileExW with MOVEFILE_WRITE_THROUGH syncs the rename itself: no separate step";
    return nullptr;
}
#endif

const std::string no_space = "Error writing frame_rgb.png: No space left on device\n";
const std::string io_error = "Error writing frame_rgb.png: Input/output error\n";
const std::string out_of_memory = "ERROR out of memory\n";
const std::string no_gains = "bin/zel_flat.raw flatfield not found";

const fault_case fault_cases[] = {
    // A failing disk is no short frame: the message says what failed.
    {"FrameRead", "read_frame", "ERROR reading frame.raw: Input/output error\n", picture::random,
     true, false, test::bad_input_status},
    {"CreateTemporary", "create_temp", "Error opening frame_rgb.png for output"},
    {"FirstWrite", "write", no_space},
    {"LaterWrite", "write:3", no_space},
    {"ShortWrite", "short_write", no_space},
    {"LaterShortWrite", "short_write:2", no_space},
    {"WriteInTheFinalFlush", "write", no_space, picture::uniform},
    {"ShortWriteInTheFinalFlush", "short_write", no_space, picture::uniform},
    {"Flush", "flush", no_space},
    {"Sync", "sync", io_error},
    {"Close", "close", io_error},
    {"Rename", "rename", "Error writing frame_rgb.png: Permission denied\n"},
    // The new file is complete and in place, but "Done!" would promise it survives a power loss.
    {"SyncDirectory", "sync_directory", io_error, picture::random, true, true},
    {"FrameAllocation", "frame", out_of_memory},
    {"GainFileBytesAllocation", "gains", out_of_memory},
    {"GainsAllocation", "gains:2", out_of_memory},
    {"UnityGainsAllocation", "gains:2", no_gains + out_of_memory, picture::random, false},
    // The converter's pipelined path takes no image plane and no row table; the tiles' scratch
    // and the output rows are its blocks.
    {"WorkBlockAllocation", "work_block", out_of_memory},
    {"OutputRowsAllocation", "rows", out_of_memory},
    {"PngWriteStruct", "png_write_struct", "An internal error #1 occured."},
    {"PngInfoStruct", "png_info_struct", "An internal error #2 occured."},
    {"PngWriteStructMemory", "png_memory:1", "An internal error #1 occured."},
    {"PngInfoStructMemory", "png_memory:2", "An internal error #2 occured."},
    {"PngFirstWorkingMemory", "png_memory:3", out_of_memory},
    {"PngCompressorMemory", "png_memory:5", out_of_memory},
};

// Names the row in failure messages instead of dumping its bytes.
void PrintTo(const fault_case& c, std::ostream* os) {
    *os << c.label;
}

class Fault : public test::converter_fixture, public ::testing::TestWithParam<fault_case> {};

TEST_P(Fault, EndsTheRunWithAMessageAndLeavesEveryFileAsItWas) {
    const fault_case& c = GetParam();
#if defined(_WIN32)
    if (const char* reason = windows_skip_reason(c)) GTEST_SKIP() << reason;
#endif
    const std::vector<std::uint8_t> frame = c.frame == picture::random
                                                ? test::frame_of_size(raw_frame_bytes)
                                                : std::vector<std::uint8_t>(raw_frame_bytes, 77);
    if (c.frame == picture::uniform) {
        ASSERT_LT(convert_in_memory(frame, std::nullopt).bytes.size(), std::size_t{BUFSIZ})
            << "the uniform picture no longer fits the stream's buffer";
    }
    test::write_file(dir / "frame.raw", frame);
    if (c.gain_file) put_gains(test::gain_file_of_size(UNITY_GAIN, flat_field_bytes));
    const test::scoped_environment fault{"ZEL_FAULT", c.fault};

    // Once with no earlier output, once with one that must survive byte for byte.
    for (const bool earlier_output : {false, true}) {
        if (earlier_output)
            test::write_file(dir / "frame_rgb.png",
                             test::png_file_bytes({'e', 'a', 'r', 'l', 'y'}));
        test::file_snapshot before = test::snapshot(dir.path());
        const test::run_result r = run({"frame.raw"});
        EXPECT_EQ(r.out, test::banner + c.out) << c.fault;
        EXPECT_EQ(r.status, c.status) << c.fault;
        test::file_snapshot after = test::snapshot(dir.path());
        if (c.replaces_output) {
            ASSERT_TRUE(after.contains("frame_rgb.png"));
            EXPECT_EQ(after["frame_rgb.png"], convert_in_memory(frame, std::nullopt).bytes);
            after.erase("frame_rgb.png");
            before.erase("frame_rgb.png");
        }
        EXPECT_EQ(test::changes_between(before, after), "")
            << c.fault << (earlier_output ? " with an earlier output" : "");
    }
}

INSTANTIATE_TEST_SUITE_P(EveryStep, Fault, ::testing::ValuesIn(fault_cases),
                         [](const auto& info) { return std::string{info.param.label}; });

// A batch's frames under the same faults: a frame whose memory or thread is refused fails with its
// own line, or converts when it is tried again, and the batch goes on. One job, so that the faults
// fall on known frames.
struct batch_fault_case {
    const char* label;
    const char* fault;            // ZEL_FAULT
    const char* jobs;             // --jobs
    std::string out;              // console after the banner
    std::vector<bool> converted;  // of a.raw, b.raw, c.raw
};

std::string done_line(const char* frame) {
    return std::string{frame} + ".raw -> " + frame + "_rgb.png : Done!\n";
}

const std::string all_done = done_line("a") + done_line("b") + done_line("c");

const batch_fault_case batch_fault_cases[] = {
    // Tried again after the frames in flight, and converted.
    {"FrameAllocationTriedAgain",
     "frame",
     "1",
     all_done + "3 frames: 3 converted, 0 failed\n",
     {true, true, true}},
    {"OutputRowsTriedAgain",
     "rows:2",
     "1",
     all_done + "3 frames: 3 converted, 0 failed\n",
     {true, true, true}},
    // Refused on the second try too.
    {"EveryFrameAllocation",
     "frame:1+",
     "1",
     out_of_memory + out_of_memory + out_of_memory + "3 frames: 0 converted, 3 failed\n",
     {false, false, false}},
    {"OutputRowsFromTheSecondFrameOn",
     "rows:2+",
     "1",
     done_line("a") + out_of_memory + out_of_memory + "3 frames: 1 converted, 2 failed\n",
     {true, false, false}},
    // Not a resource of the process: no second try.
    {"CreateTemporary",
     "create_temp:2",
     "1",
     done_line("a") + "Error opening b_rgb.png for output: Permission denied\n" + done_line("c") +
         "3 frames: 2 converted, 1 failed\n",
     {true, false, true}},
    // Two points armed in one run, each at its own occurrence. Both on the worker's path: the
    // name reader's claims read the frames too, as the worker does, in no fixed order with it.
    {"TwoPoints",
     "create_temp:2,rename:2",
     "1",
     done_line("a") + "Error opening b_rgb.png for output: Permission denied\n" +
         "Error writing c_rgb.png: Permission denied\n" + "3 frames: 1 converted, 2 failed\n",
     {true, false, false}},
    // Threads refused: fewer workers, or every frame on the main thread.
    {"SecondWorker",
     "worker:2",
     "2",
     all_done + "3 frames: 3 converted, 0 failed\n",
     {true, true, true}},
    {"NameReader",
     "worker:2",
     "1",
     all_done + "3 frames: 3 converted, 0 failed\n",
     {true, true, true}},
    {"EveryThread",
     "worker:1+",
     "3",
     all_done + "3 frames: 3 converted, 0 failed\n",
     {true, true, true}},
};

void PrintTo(const batch_fault_case& c, std::ostream* os) {
    *os << c.label;
}

class BatchFault : public test::converter_fixture,
                   public ::testing::TestWithParam<batch_fault_case> {};

TEST_P(BatchFault, GivesTheFrameItsLineAndGoesOn) {
    const batch_fault_case& c = GetParam();
    const std::vector<std::uint8_t> frame = test::frame_of_size(raw_frame_bytes);
    for (const char* name : {"a.raw", "b.raw", "c.raw"}) test::write_file(dir / name, frame);
    put_gains(test::gain_file_of_size(UNITY_GAIN, flat_field_bytes));
    // Before the fault is armed: the test's own process reads it too.
    const std::vector<std::uint8_t> expected = convert_in_memory(frame, std::nullopt).bytes;
    const test::scoped_environment fault{"ZEL_FAULT", c.fault};
    const test::run_result r = run({"--batch", "--jobs", c.jobs, "a.raw", "b.raw", "c.raw"});
    EXPECT_EQ(r.out, test::banner + c.out);
    const bool all_converted = c.converted == std::vector<bool>{true, true, true};
    EXPECT_EQ(r.status, all_converted ? 0 : 1);
    std::vector<std::string> files{"a.raw", "b.raw", "bin", "c.raw"};
    const char* const outputs[] = {"a_rgb.png", "b_rgb.png", "c_rgb.png"};
    for (std::size_t i = 0; i < 3; ++i) {
        if (!c.converted[i]) continue;
        files.push_back(outputs[i]);
        EXPECT_EQ(test::read_file(dir / outputs[i]), expected) << outputs[i];
    }
    std::sort(files.begin(), files.end());
    EXPECT_EQ(test::list_dir(dir.path()), files);
}

INSTANTIATE_TEST_SUITE_P(EveryStep, BatchFault, ::testing::ValuesIn(batch_fault_cases),
                         [](const auto& info) { return std::string{info.param.label}; });

class PrinterFault : public test::converter_fixture, public ::testing::Test {};

// A printer that fails before its first line leaves the window full: the workers and the name
// reader must be let go, or the batch never ends. Four windows' worth of names (a window holds
// 8 x jobs + 16), so that the reader is still waiting for room when the printer fails.
TEST_F(PrinterFault, EndsTheBatchWithTheMessageInsteadOfHanging) {
    std::vector<std::string> arguments{"--batch", "--jobs", "1"};
    std::vector<std::string> files{"bin"};
    for (int i = 0; i < 100; ++i) {
        std::string name = "f";  // appended: g++ 12 at -O3 warns falsely of `"f" + ...`
        name += std::to_string(100 + i);
        name += ".raw";
        test::write_file(dir / name, test::frame_of_size(100));
        arguments.push_back(name);
        files.push_back(name);
    }
    put_gains(test::gain_file_of_size(UNITY_GAIN, flat_field_bytes));
    const test::scoped_environment fault{"ZEL_FAULT", "printing:1"};
    const test::run_result r = run(arguments);
    EXPECT_EQ(r.out, test::banner + out_of_memory);
    EXPECT_EQ(r.status, 1);
    std::sort(files.begin(), files.end());
    EXPECT_EQ(test::list_dir(dir.path()), files);
}

// zelflat's two outputs: the gain file is committed before the preview, so a failure before the
// gain file is in place leaves both files as they were, and one after it the new gain file
// beside the old preview. Each run replaces an earlier gain file and preview.
struct zelflat_fault_case {
    const char* label;
    const char* fault;  // ZEL_FAULT
    std::string out;    // console after the banner
    bool new_gains = false;
    bool new_preview = false;  // the preview's directory sync failed after its rename
};

const std::string flat_banner = "KAV ZEL flat-field calibration tool v0.3b\n\n";
const std::string gains_no_space = "Error writing g.raw: No space left on device\n";
const std::string preview_no_space = "Error writing p.png: No space left on device\n";

const zelflat_fault_case zelflat_fault_cases[] = {
    {"GainFileTemporary", "create_temp", "Error opening g.raw for output\n"},
    {"PreviewTemporary", "create_temp:2", "Error opening p.png for output\n"},
    // The write's own errno, not the EIO that the stream's error flag alone would give.
    {"GainFileWrite", "write", gains_no_space},
    {"GainFileShortWrite", "short_write", gains_no_space},
    {"PreviewWrite", "write:3", preview_no_space},
    {"PreviewShortWrite", "short_write:3", preview_no_space},
    {"PreviewWriteStruct", "png_write_struct", "Error writing p.png: libpng could not start\n"},
    {"PreviewCompressorMemory", "png_memory:5", "ERROR out of memory\n"},
    {"GainFileFlush", "flush", gains_no_space},
    {"GainFileSync", "sync", "Error writing g.raw: Input/output error\n"},
    {"GainFileClose", "close", "Error writing g.raw: Input/output error\n"},
    {"GainFileRename", "rename", "Error writing g.raw: Permission denied\n"},
    // In place, but not promised to survive a power loss: the preview is not committed.
    {"GainFileSyncDirectory", "sync_directory", "Error writing g.raw: Input/output error\n", true},
    {"PreviewFlush", "flush:2", preview_no_space, true},
    {"PreviewSync", "sync:2", "Error writing p.png: Input/output error\n", true},
    {"PreviewClose", "close:2", "Error writing p.png: Input/output error\n", true},
    {"PreviewRename", "rename:2", "Error writing p.png: Permission denied\n", true},
    {"PreviewSyncDirectory", "sync_directory:2", "Error writing p.png: Input/output error\n", true,
     true},
};

void PrintTo(const zelflat_fault_case& c, std::ostream* os) {
    *os << c.label;
}

// A flat frame of the sample lens (its preview takes many writes), an earlier gain file and an
// earlier preview, and what a run that fails nowhere makes of them.
class zelflat_fixture {
  protected:
    zelflat_fixture() {
        test::write_file(dir / "flat.raw", chart::mosaic(chart::render_flat_target({})));
        test::write_file(dir / "g.raw", test::gain_file_of_size(0x1234, flat_field_bytes));
        test::write_file(dir / "p.png",
                         {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n', 'o', 'l', 'd'});
        const test::temp_dir clean;
        test::write_file(clean / "flat.raw", test::read_file(dir / "flat.raw"));
        const test::run_result r = run_in(clean.path(), args);
        EXPECT_EQ(r.status, 0) << r.out;
        new_gains = test::read_file(clean / "g.raw");
        new_preview = test::read_file(clean / "p.png");
    }

    static test::run_result run_in(const test::fs::path& where,
                                   const std::vector<std::string>& arguments) {
        return test::run_zelflat_binary(arguments, {where, "zelflat"});
    }

    // The files the run left: the new ones where they are expected, and nothing else changed.
    std::string changes(test::file_snapshot before, bool gains_replaced,
                        bool preview_replaced) const {
        test::file_snapshot after = test::snapshot(dir.path());
        std::string wrong;
        for (const auto& [name, replaced, bytes] :
             {std::tuple{"g.raw", gains_replaced, &new_gains},
              std::tuple{"p.png", preview_replaced, &new_preview}}) {
            if (!replaced) continue;
            if (after[name] != *bytes) wrong += std::string{name} + " is not the new one; ";
            after.erase(name);
            before.erase(name);
        }
        return wrong + test::changes_between(before, after);
    }

    test::temp_dir dir;
    const std::vector<std::string> args{"--preview", "p.png", "g.raw", "flat.raw"};
    std::vector<std::uint8_t> new_gains;
    std::vector<std::uint8_t> new_preview;
};

class ZelflatFault : public zelflat_fixture, public ::testing::TestWithParam<zelflat_fault_case> {};

TEST_P(ZelflatFault, KeepsBothFilesOrTheNewGainFileBesideTheOldPreview) {
    const zelflat_fault_case& c = GetParam();
#if defined(_WIN32)
    if (const char* reason = windows_skip_reason({c.label, c.fault, c.out})) GTEST_SKIP() << reason;
#endif
    const test::file_snapshot before = test::snapshot(dir.path());
    const test::scoped_environment fault{"ZEL_FAULT", c.fault};
    const test::run_result r = run_in(dir.path(), args);
    EXPECT_EQ(r.out, flat_banner + c.out);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(changes(before, c.new_gains, c.new_preview), "");
}

INSTANTIATE_TEST_SUITE_P(EveryStep, ZelflatFault, ::testing::ValuesIn(zelflat_fault_cases),
                         [](const auto& info) { return std::string{info.param.label}; });

#if defined(_WIN32)
TEST(SignalledRuns, RemoveTheTemporaryOrUseOneStateOfTheGainFile) {
    GTEST_SKIP() << "these runs stop themselves with SIGSTOP for the test to send a POSIX signal "
                    "or change the gain file; Windows has neither (its console handler removes "
                    "the temporaries on Ctrl-C, Ctrl-Break and closing)";
}
#else
class Terminated : public test::converter_fixture, public ::testing::Test {};

TEST_F(Terminated, ARunEndedBySigtermWhileWritingLeavesEveryFileAsItWas) {
    test::write_file(dir / "frame.raw", test::frame_of_size(raw_frame_bytes));
    put_gains(test::gain_file_of_size(UNITY_GAIN, flat_field_bytes));
    test::write_file(dir / "frame_rgb.png", test::png_file_bytes({'e', 'a', 'r', 'l', 'y'}));
    const test::scoped_environment fault{"ZEL_FAULT", "terminate:2"};
    const test::file_snapshot before = test::snapshot(dir.path());
    // What stdout still buffered dies with the process: the status and the files tell.
    EXPECT_EQ(run({"frame.raw"}).status, 128 + SIGTERM);
    EXPECT_EQ(test::changes_between(before, test::snapshot(dir.path())), "");
}

// Signals that end a run, sent while it is stopped at a known step: each must take the temporary
// with it; one that the parent ignores stays ignored.
struct signal_case {
    const char* label;
    const char* stop;  // ZEL_FAULT: where the run stops itself to be signalled
    int signal;
    bool parent_ignores = false;
};

const signal_case signal_cases[] = {
    {"Hangup", "stop_writing:2", SIGHUP},
    {"Interrupt", "stop_writing:2", SIGINT},
    {"Quit", "stop_writing:2", SIGQUIT},
    {"User1", "stop_writing:2", SIGUSR1},
    {"User2", "stop_writing:2", SIGUSR2},
    {"BrokenPipe", "stop_writing:2", SIGPIPE},
    {"Alarm", "stop_writing:2", SIGALRM},
    {"Terminate", "stop_writing:2", SIGTERM},
    {"CpuTimeLimit", "stop_writing:2", SIGXCPU},
    {"VirtualTimer", "stop_writing:2", SIGVTALRM},
    {"Profiler", "stop_writing:2", SIGPROF},
    {"RealTime", "stop_writing:2", SIGRTMIN + 1},
    // Pending from before the temporary is registered: it must wait until it can remove it.
    {"TerminateRightAfterTheTemporaryIsCreated", "stop_creating_temp", SIGTERM},
    {"HangupRightAfterTheTemporaryIsCreated", "stop_creating_temp", SIGHUP},
    // nohup, a background job: the run finishes.
    {"TerminateIgnoredByTheParent", "stop_writing:2", SIGTERM, true},
    {"HangupIgnoredByTheParent", "stop_writing:2", SIGHUP, true},
};

void PrintTo(const signal_case& c, std::ostream* os) {
    *os << c.label;
}

class Signalled : public test::converter_fixture, public ::testing::TestWithParam<signal_case> {};

TEST_P(Signalled, RemovesTheTemporaryAndEndsTheRunUnlessIgnored) {
    const signal_case& c = GetParam();
    const std::vector<std::uint8_t> frame = test::frame_of_size(raw_frame_bytes);
    test::write_file(dir / "frame.raw", frame);
    put_gains(test::gain_file_of_size(UNITY_GAIN, flat_field_bytes));
    test::write_file(dir / "frame_rgb.png", test::png_file_bytes({'e', 'a', 'r', 'l', 'y'}));
    const test::scoped_environment fault{"ZEL_FAULT", c.stop};
    test::file_snapshot before = test::snapshot(dir.path());
    int stops = 0;
    const test::run_result r =
        run({"frame.raw"}, {.before_exec =
                                [&c] {
                                    const rlimit no_core{0, 0};
                                    ::setrlimit(RLIMIT_CORE, &no_core);  // SIGQUIT's core
                                    if (c.parent_ignores) std::signal(c.signal, SIG_IGN);
                                },
                            .on_stop =
                                [&](pid_t pid) {
                                    ++stops;
                                    ::kill(pid, c.signal);
                                }});
    EXPECT_EQ(stops, 1);
    test::file_snapshot after = test::snapshot(dir.path());
    if (c.parent_ignores) {
        EXPECT_EQ(r.out, test::banner + "frame.raw -> frame_rgb.png : Done!");
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(after["frame_rgb.png"], convert_in_memory(frame, std::nullopt).bytes);
        before.erase("frame_rgb.png");
        after.erase("frame_rgb.png");
    } else {
        // What stdout still buffered dies with the process: the status and the files tell.
        EXPECT_EQ(r.status, 128 + c.signal);
    }
    EXPECT_EQ(test::changes_between(before, after), "");
}

INSTANTIATE_TEST_SUITE_P(EndingSignals, Signalled, ::testing::ValuesIn(signal_cases),
                         [](const auto& info) { return std::string{info.param.label}; });

class ZelflatInterrupted : public zelflat_fixture, public ::testing::Test {};

// Ended with its gain file in place and the preview not yet committed: the new gains beside the
// old preview, whose temporary goes with the run.
TEST_F(ZelflatInterrupted, BetweenItsCommitsLeavesTheNewGainFileAndTheOldPreview) {
    const std::vector<std::uint8_t> old_gains = test::read_file(dir / "g.raw");
    const test::scoped_environment fault{"ZEL_FAULT", "stop_committing"};
    for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
        test::write_file(dir / "g.raw", old_gains);
        const test::file_snapshot before = test::snapshot(dir.path());
        int stops = 0;
        const test::run_result r = test::run_controlled(
            ZELFLAT_BINARY, args, {dir.path(), "zelflat"}, {.on_stop = [&](pid_t pid) {
                ++stops;
                ::kill(pid, signal);
            }});
        EXPECT_EQ(stops, 1) << signal;
        EXPECT_EQ(r.status, 128 + signal);
        EXPECT_EQ(changes(before, true, false), "") << signal;
    }
}

// The gain file changed while a run is stopped in the middle of reading it, or just after: the
// run uses one state of the file, never a mix, and never crashes.
struct gain_change_case {
    const char* label;
    const char* stop;  // ZEL_FAULT
    // What happens to bin/zel_flat.raw (unity gains) while the run is stopped, the n-th time.
    std::function<void(const test::fs::path& gains, int n)> change;
    std::string out;  // after the banner
    int status;
    std::uint16_t picture_gain = 0;  // of the picture written; 0 for none
};

// Rewritten without truncation, as `dd conv=notrunc` does; another gain each time.
void rewrite_in_place(const test::fs::path& path, int n) {
    const std::vector<std::uint8_t> bytes =
        test::gain_file_of_size(static_cast<std::uint16_t>(0x4000 - n), flat_field_bytes);
    const int fd = ::open(path.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), ssize_t(bytes.size()));
    ::close(fd);
}

// The first step of `cp new.raw zel_flat.raw`.
void truncate_file(const test::fs::path& path, int) {
    test::fs::resize_file(path, 0);
}

const gain_change_case gain_change_cases[] = {
    {"TruncatedWhileRead", "stop_reading_gains", truncate_file,
     "ERROR reading bin/zel_flat.raw: 0 bytes, a flatfield needs 1843200\n", 255},
    {"RewrittenInPlaceWhileRead", "stop_reading_gains", rewrite_in_place,
     "frame.raw -> frame_rgb.png : Done!", 0, 0x4000 - 1},
    {"RewrittenAtEveryRead", "stop_reading_gains:1+", rewrite_in_place,
     "ERROR reading bin/zel_flat.raw: changed while it was read\n", 255},
    // Once read, the gains are the run's own: this was a SIGBUS while they were mapped.
    {"TruncatedAfterTheRead", "stop_creating_temp", truncate_file,
     "frame.raw -> frame_rgb.png : Done!", 0, UNITY_GAIN},
    {"RewrittenAfterTheRead", "stop_writing:2", rewrite_in_place,
     "frame.raw -> frame_rgb.png : Done!", 0, UNITY_GAIN},
    // Where the times cannot show the change, the second read of the bytes must.
    {"RewrittenInPlaceWithinOneTick", "stop_reading_gains_in_one_tick", rewrite_in_place,
     "frame.raw -> frame_rgb.png : Done!", 0, 0x4000 - 1},
    // The second read meets the end of the file at once: the file changed, it is read again.
    {"TruncatedWithinOneTick", "stop_reading_gains_in_one_tick", truncate_file,
     "ERROR reading bin/zel_flat.raw: 0 bytes, a flatfield needs 1843200\n", 255},
};

void PrintTo(const gain_change_case& c, std::ostream* os) {
    *os << c.label;
}

class GainFileChanged : public test::converter_fixture,
                        public ::testing::TestWithParam<gain_change_case> {};

TEST_P(GainFileChanged, UsesOneStateOfTheFileOrRefusesIt) {
    const gain_change_case& c = GetParam();
    const std::vector<std::uint8_t> frame = test::frame_of_size(raw_frame_bytes);
    test::write_file(dir / "frame.raw", frame);
    put_gains(test::gain_file_of_size(UNITY_GAIN, flat_field_bytes));
    const test::scoped_environment fault{"ZEL_FAULT", c.stop};
    int stops = 0;
    const test::run_result r =
        run({"frame.raw"}, {.on_stop = [&](pid_t) { c.change(dir / "bin/zel_flat.raw", ++stops); },
                            .timeout_seconds = 30});
    EXPECT_GE(stops, 1);
    EXPECT_EQ(r.out, test::banner + c.out);
    EXPECT_EQ(r.status, c.status);
    std::vector<std::string> files{"bin", "frame.raw"};
    if (c.picture_gain != 0) {
        files.push_back("frame_rgb.png");
        EXPECT_EQ(test::decode_png(test::read_file(dir / "frame_rgb.png")).rgb,
                  render_rgb_rows(raw_frame{frame.data(), raw_frame_bytes},
                                  flat_field(flat_field_gains, c.picture_gain)));
    }
    EXPECT_EQ(test::list_dir(dir.path()), files);
}

INSTANTIATE_TEST_SUITE_P(DuringARun, GainFileChanged, ::testing::ValuesIn(gain_change_cases),
                         [](const auto& info) { return std::string{info.param.label}; });

// Forty frames converted by a batch on one worker, which the fault build stops in the middle of
// writing an early frame's output for the test to signal it there: what was converted before the
// stop is known, and the frame in flight is the next one.
class BatchSignalled : public test::converter_fixture, public ::testing::Test {
  protected:
    BatchSignalled() {
        put_gains(test::gain_file_of_size(UNITY_GAIN, flat_field_bytes));
        for (int n = 1; n <= frames; ++n) {
            char name[16];
            std::snprintf(name, sizeof name, "b%d.raw", n);
            names.emplace_back(name);
            test::write_file(dir / names.back(), frame);
        }
    }

    test::run_result run_batch(const char* fault, const std::function<void(pid_t, int)>& on_stop) {
        const test::scoped_environment stop{"ZEL_FAULT", fault};
        std::vector<std::string> args = {"--batch", "--jobs", "1"};
        args.insert(args.end(), names.begin(), names.end());
        int stops = 0;
        return run(args, {.on_stop = [&](pid_t pid) { on_stop(pid, ++stops); }});
    }

    // The outputs there, each complete; once the run has ended, no temporary left either.
    std::size_t outputs(bool ended = true) const {
        std::size_t count = 0;
        for (const std::string& name : test::list_dir(dir.path())) {
            if (ended) {
                EXPECT_EQ(name.find(".zel2rgb-"), std::string::npos) << name;
            }
            if (!name.ends_with("_rgb.png")) continue;
            EXPECT_EQ(test::read_file(dir / name), convert_in_memory(frame, std::nullopt).bytes)
                << name;
            ++count;
        }
        return count;
    }

    std::string done_lines(std::size_t count) const {
        std::string lines;
        for (std::size_t i = 0; i < count; ++i) {
            char line[96];
            std::snprintf(line, sizeof line, "b%zu.raw -> b%zu_rgb.png : Done!\n", i + 1, i + 1);
            lines += line;
        }
        return lines;
    }

    static constexpr int frames = 40;
    const std::vector<std::uint8_t> frame = test::frame_of_size(raw_frame_bytes);
    std::vector<std::string> names;
};

TEST_F(BatchSignalled, AfterTheFirstSignalOnlyTheFrameInFlightEnds) {
    // Stopped at every write from the third on, signalled at the first stop: the frames the
    // worker goes on with take many stops, in which the other threads run too.
    std::size_t before = frames;
    const test::run_result r = run_batch("stop_writing:3+", [&](pid_t pid, int stop) {
        if (stop != 1) return;
        before = outputs(false);
        ::kill(pid, SIGINT);
    });
    EXPECT_EQ(r.status, 130);
    const std::size_t converted = outputs();
    // The frame being written ends; the worker may have taken one more as the signal came, never
    // the rest of the window.
    EXPECT_GE(converted, before + 1);
    EXPECT_LE(converted, before + 2);
    char summary[96];
    std::snprintf(summary, sizeof summary,
                  "%d frames: %zu converted, 0 failed, %zu skipped after interrupt\n", frames,
                  converted, frames - converted);
    EXPECT_EQ(r.out, test::banner + done_lines(converted) + summary);
}

// Whether `signal` waits to be delivered to the process or one of its threads: a second one sent
// now would merge with it.
bool signal_pending(pid_t pid, int signal) {
    const auto pending_in = [signal](const test::fs::path& status, const std::string& field) {
        const std::vector<std::uint8_t> bytes = test::read_file(status);
        const std::string text(bytes.begin(), bytes.end());
        const std::size_t at = text.find(field + ":");
        if (at == std::string::npos) return false;
        const unsigned long long mask =
            std::stoull(text.substr(at + field.size() + 1), nullptr, 16);
        return (mask >> (signal - 1) & 1U) != 0;
    };
    const test::fs::path proc = "/proc/" + std::to_string(pid);
    if (pending_in(proc / "status", "ShdPnd")) return true;
    for (const auto& task : test::fs::directory_iterator(proc / "task")) {
        if (pending_in(task.path() / "status", "SigPnd")) return true;
    }
    return false;
}

TEST_F(BatchSignalled, ASecondSignalAbandonsTheFrameInFlight) {
    // Stopped at every write from the third on. The first signal is sent at the first stop, the
    // second at a later one once the first has been delivered (on a loaded machine the worker can
    // stop again many times before another thread runs), and after a pause, so that the two
    // cannot count as one signal doubled.
    std::size_t before = frames;
    bool second_sent = false;
    const test::run_result r = run_batch("stop_writing:3+", [&](pid_t pid, int stop) {
        if (stop == 1) {
            before = outputs(false);
            ::kill(pid, SIGINT);
        } else if (!second_sent && stop >= 20 && !signal_pending(pid, SIGINT)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1500));
            ::kill(pid, SIGINT);
            second_sent = true;
        }
    });
    EXPECT_TRUE(second_sent);
    EXPECT_EQ(r.status, 130);
    // No summary: the process ended at once, the frame in flight abandoned with its temporary.
    EXPECT_EQ(outputs(), before);
    // What was printed before; the end may not have reached the pipe (the banner among it, when
    // nothing was done yet): the process ended by the signal.
    EXPECT_TRUE((test::banner + done_lines(before)).starts_with(r.out)) << r.out;
    EXPECT_EQ(r.out.find(" frames: "), std::string::npos) << r.out;
}

// Runs the children started while it lives on the given CPUs, as taskset does.
class scoped_affinity {
  public:
    explicit scoped_affinity(std::initializer_list<int> cpus) {
        ::sched_getaffinity(0, sizeof before_, &before_);
        cpu_set_t set;
        CPU_ZERO(&set);
        for (const int cpu : cpus) CPU_SET(cpu, &set);
        applied_ = ::sched_setaffinity(0, sizeof set, &set) == 0;
    }
    ~scoped_affinity() { ::sched_setaffinity(0, sizeof before_, &before_); }
    scoped_affinity(const scoped_affinity&) = delete;
    scoped_affinity& operator=(const scoped_affinity&) = delete;
    bool applied() const { return applied_; }

  private:
    cpu_set_t before_{};
    bool applied_ = false;
};

class WorkerFault : public test::converter_fixture, public ::testing::Test {};

// With one CPU the tiles run on the converter's own thread: ZEL_FAULT=worker fails the first
// worker that starts, and none does. With two, one starts beside the encoder and fails.
TEST_F(WorkerFault, NoWorkerStartsOnOneCpu) {
    test::write_file(dir / "frame.raw", test::frame_of_size(raw_frame_bytes));
    put_gains(test::gain_file_of_size(UNITY_GAIN, flat_field_bytes));
    const test::scoped_environment fault{"ZEL_FAULT", "worker"};
    {
        const scoped_affinity one_cpu{0};
        ASSERT_TRUE(one_cpu.applied());
        const test::run_result r = run({"frame.raw"});
        EXPECT_EQ(r.out, test::banner + "frame.raw -> frame_rgb.png : Done!");
        EXPECT_EQ(r.status, 0);
        EXPECT_TRUE(test::fs::exists(dir / "frame_rgb.png"));
    }
    test::fs::remove(dir / "frame_rgb.png");
    const scoped_affinity two_cpus{0, 1};
    if (!two_cpus.applied() || usable_cpu_count() < 2) GTEST_SKIP() << "fewer than two CPUs here";
    const test::run_result r = run({"frame.raw"});
    EXPECT_EQ(r.out, test::banner + out_of_memory);
    EXPECT_EQ(r.status, 1);
    EXPECT_FALSE(test::fs::exists(dir / "frame_rgb.png"));
}
#endif  // !_WIN32

// A read of the gain file that the test build takes as changed, as a rewrite during it leaves the
// file: the file is read again, and refused only when it never holds still (both platforms).
class GainFileChangeFault : public test::converter_fixture, public ::testing::Test {};

TEST_F(GainFileChangeFault, IsReadAgainAndRefusedOnlyWhenItNeverHoldsStill) {
    const std::vector<std::uint8_t> frame = test::frame_of_size(raw_frame_bytes);
    test::write_file(dir / "frame.raw", frame);
    put_gains(test::gain_file_of_size(0x4000, flat_field_bytes));
    struct change_case {
        const char* fault;
        std::string out;
        int status;
    };
    const change_case cases[] = {
        {"gains_seen_changing", "frame.raw -> frame_rgb.png : Done!", 0},
        {"gains_seen_changing:2", "frame.raw -> frame_rgb.png : Done!", 0},
        {"gains_seen_changing:1+", "ERROR reading bin/zel_flat.raw: changed while it was read\n",
         test::bad_input_status},
    };
    for (const change_case& c : cases) {
        test::fs::remove(dir / "frame_rgb.png");
        const test::scoped_environment fault{"ZEL_FAULT", c.fault};
        const test::run_result r = run({"frame.raw"});
        EXPECT_EQ(r.out, test::banner + c.out) << c.fault;
        EXPECT_EQ(r.status, c.status) << c.fault;
        if (c.status != 0) {
            EXPECT_FALSE(test::fs::exists(dir / "frame_rgb.png")) << c.fault;
            continue;
        }
        EXPECT_EQ(test::decode_png(test::read_file(dir / "frame_rgb.png")).rgb,
                  render_rgb_rows(raw_frame{frame.data(), raw_frame_bytes},
                                  flat_field(flat_field_gains, 0x4000)))
            << c.fault;
    }
}

#if defined(_WIN32)
// What Windows does where a POSIX run would be signalled or would race another process: the
// console closed during a run (the test build's event, which wine cannot send), and an output
// that another process holds open as it is to be replaced.
class WindowsFault : public test::converter_fixture, public ::testing::Test {
  protected:
    WindowsFault() {
        test::write_file(dir / "frame.raw", frame);
        put_gains(test::gain_file_of_size(UNITY_GAIN, flat_field_bytes));
        test::write_file(dir / "frame_rgb.png", test::png_file_bytes({'e', 'a', 'r', 'l', 'y'}));
    }
    const std::vector<std::uint8_t> frame = test::frame_of_size(raw_frame_bytes);
};

TEST_F(WindowsFault, AConsoleClosedDuringARunTakesItsTemporaryWithIt) {
    const test::scoped_environment fault{"ZEL_FAULT", "terminate"};
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"frame.raw"},
          std::vector<std::string>{"--batch", "frame.raw"}}) {
        const test::file_snapshot before = test::snapshot(dir.path());
        const test::run_result r = run(args);
        EXPECT_EQ(static_cast<unsigned>(r.status), 0xC000013AU) << args.front();
        EXPECT_EQ(test::changes_between(before, test::snapshot(dir.path())), "") << args.front();
    }
}

TEST_F(WindowsFault, AnOutputHeldOpenIsReplacedOnceLetGoAndRefusedIfNever) {
    {
        const test::scoped_environment fault{"ZEL_FAULT", "sharing_violation:1+"};
        const test::file_snapshot before = test::snapshot(dir.path());
        const test::run_result r = run({"frame.raw"});
        EXPECT_EQ(r.out, test::banner + "Error writing frame_rgb.png: Permission denied\n");
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(test::changes_between(before, test::snapshot(dir.path())), "");
    }
    const test::scoped_environment fault{"ZEL_FAULT", "sharing_violation"};
    const test::run_result r = run({"frame.raw"});
    EXPECT_EQ(r.out, test::banner + "frame.raw -> frame_rgb.png : Done!");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(test::read_file(dir / "frame_rgb.png"), convert_in_memory(frame, std::nullopt).bytes);
}
#endif

#if !defined(_WIN32)
// One write larger than the stream's buffer, failing at once, takes none of the bytes. A test
// build whose failed write said -1 there made glibc copy on past the caller's bytes: a crash in
// zelflat's write of its gain file, which a sanitizer's build did not show.
TEST(OutputStreamFault, AFailedLargeWriteTakesNoneOfItsBytes) {
    const test::temp_dir dir;
    output_file out(test::utf8_of(dir / "g.raw"));
    ASSERT_TRUE(out.is_open());
    const std::vector<std::uint8_t> bytes(flat_field_bytes, 0x5A);
    arm_fault(fault_point::write, 1);
    EXPECT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), out.stream()), 0U);
    EXPECT_NE(std::ferror(out.stream()), 0);
    arm_fault(fault_point::write, 0);
}
#endif

// The in-memory conversion that the fuzzer and the benchmarks use reports the same faults as
// values, and frees what it took (the sanitizer build checks that).
TEST(InMemoryFault, IsReportedAsAFailureAndReleasesEverything) {
    struct memory_case {
        fault_point point;
        unsigned long occurrence;
        conversion_failure failure;
    };
    const memory_case cases[] = {
        {fault_point::gains, 1, conversion_failure::out_of_memory},
        {fault_point::work_block, 1, conversion_failure::out_of_memory},
        {fault_point::rows, 1, conversion_failure::out_of_memory},
        {fault_point::png_write_struct, 1, conversion_failure::png_write_struct},
        {fault_point::png_info_struct, 1, conversion_failure::png_info_struct},
        {fault_point::png_memory, 3, conversion_failure::out_of_memory},
    };
    const std::vector<std::uint8_t> frame = test::frame_of_size(raw_frame_bytes);
    for (const memory_case& c : cases) {
        arm_fault(c.point, c.occurrence);
        const conversion_result result = convert_in_memory(frame, std::nullopt);
        EXPECT_EQ(result.failure, c.failure) << static_cast<int>(c.point);
        EXPECT_TRUE(result.bytes.empty()) << static_cast<int>(c.point);
    }
    arm_fault(fault_point::plane, 0);  // occurrence 0 never comes
    EXPECT_EQ(convert_in_memory(frame, std::nullopt).failure, conversion_failure::none);
}

// ZEL_FAULT as the fault build reads it: one point or several, each with its count; anything
// else is refused (the run aborts), since a misspelt point would inject nothing and let its test
// pass.
TEST(FaultSetting, TakesOneOrSeveralPointsAndRefusesAnyOtherText) {
    using plans = std::vector<fault_plan>;
    const auto parsed = [](std::string_view setting) -> std::optional<plans> {
        const std::optional<fault_plans> read = parse_fault_setting(setting);
        if (!read) return std::nullopt;
        return plans(read->plans.begin(), read->plans.begin() + read->count);
    };
    const fault_point overflow = fault_point::watch_overflow, stop = fault_point::stop_writing;
    struct setting_case {
        std::string_view setting;
        std::optional<plans> read;
    };
    const setting_case cases[] = {
        {"write", plans{{fault_point::write, 1, false}}},
        {"write:3", plans{{fault_point::write, 3, false}}},
        {"frame:1+", plans{{fault_point::frame, 1, true}}},
        {"watch_overflow:2,stop_writing:1", plans{{overflow, 2, false}, {stop, 1, false}}},
        {"stop_writing,watch_overflow:2+", plans{{stop, 1, false}, {overflow, 2, true}}},
        {"write:2,write:5", plans{{fault_point::write, 2, false}, {fault_point::write, 5, false}}},
        {"write,write,write,write", plans(4, {fault_point::write, 1, false})},
        {"write,write,write,write,write", std::nullopt},
        {"writ", std::nullopt},
        {"write:0", std::nullopt},
        {"write:", std::nullopt},
        {"write:x", std::nullopt},
        {"write:2x", std::nullopt},
        {"write:+", std::nullopt},
        {"write:-1", std::nullopt},
        {"write,", std::nullopt},
        {",write", std::nullopt},
        {"write;rename", std::nullopt},
        {"write, rename", std::nullopt},
        {"", std::nullopt},
    };
    for (const setting_case& c : cases) EXPECT_EQ(parsed(c.setting), c.read) << c.setting;
}

#if !defined(_WIN32)
TEST(MisspeltFault, AbortsTheRun) {
    const test::temp_dir dir;
    test::write_file(dir / "frame.raw", test::frame_of_size(raw_frame_bytes));
    for (const char* setting : {"writ", "create_temp:2,writ:1"}) {
        const test::scoped_environment fault{"ZEL_FAULT", setting};
        const test::run_result r =
            test::run_binary(ZEL2RGB_BINARY, {"frame.raw"}, {dir.path(), "zel2rgb"});
        EXPECT_EQ(r.status, 128 + SIGABRT) << setting << ": " << r.out;
    }
}
#endif

}  // namespace
}  // namespace zel
