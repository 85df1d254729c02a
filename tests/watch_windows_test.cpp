// `zel2rgb --watch DIR` on Windows, with a writer beside it that holds its frame open as a
// capture program does: exact console bytes, exit status, and each PNG a single run's. A watch
// here ends when its folder is removed, which every platform reports the same way.
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>

#include "core/flat_field.hpp"
#include "reliability_support.hpp"
#include "watch_support.hpp"

namespace zel {
namespace {

namespace fs = test::fs;

using test::done;
using test::first_gain;
using test::single_run_png;
using test::sorted_lines;
using test::summary;

const std::string ready = "watching cap for *.raw\n";
const std::string removed = "ERROR watching cap: removed\n";

// Writes `bytes` in `chunks` writes with a pause after each, and closes the file at the end;
// others may read and write it meanwhile, as with fopen, so only the sharing rule of the watch's
// own open keeps it from taking the frame half written.
void write_in_chunks(const fs::path& path, const std::vector<std::uint8_t>& bytes, int chunks) {
    const HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                    nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE) << path;
    const std::size_t piece = (bytes.size() + chunks - 1) / chunks;
    for (std::size_t at = 0; at < bytes.size(); at += piece) {
        const DWORD n = static_cast<DWORD>(std::min(piece, bytes.size() - at));
        DWORD written = 0;
        EXPECT_TRUE(WriteFile(file, bytes.data() + at, n, &written, nullptr));
        EXPECT_EQ(written, n);
        std::this_thread::sleep_for(std::chrono::milliseconds(40));
    }
    CloseHandle(file);
}

class WindowsWatch : public test::converter_fixture, public ::testing::Test {
  protected:
    WindowsWatch() {
        put_gains(test::gain_file_of_size(first_gain, flat_field_bytes));
        fs::create_directory(dir / "cap");
    }

    void start(const std::vector<std::string>& options = {}) {
        std::vector<std::string> args = {"--watch", "cap"};
        args.insert(args.end(), options.begin(), options.end());
        run_ = std::make_unique<test::running_binary>(ZEL2RGB_BINARY, args,
                                                      test::run_options{dir.path(), "bin/zel2rgb"});
    }

    bool saw(const std::string& text) { return run_->wait_for_output(text); }

    // Removes the watched folder, which ends the watch. Moved away first: under wine, a folder
    // that another process holds open and removes stays where it is, still opening, until the
    // last handle closes (wine shows no deletion pending, as Windows does), so the watch would
    // wait for itself; the name gone is what the watch looks at on either system.
    test::run_result remove_folder() {
        EXPECT_TRUE(MoveFileExW((dir / "cap").c_str(), (dir / "cap.gone").c_str(), 0));
        test::remove_tree(dir / "cap.gone");
        return run_->finish();
    }

    void put_frame(const std::string& name, std::uint32_t seed) const {
        test::write_file(dir / name, test::random_frame(seed));
    }

    std::unique_ptr<test::running_binary> run_;
};

// Had the watch taken the frame at its first write, its line would say it was short, and it
// would be converted twice.
TEST_F(WindowsWatch, TakesAFrameOnceItsWriterHasClosedItAndOneMovedIn) {
    start();
    ASSERT_TRUE(saw(ready));
    write_in_chunks(dir / "cap/f1.raw", test::random_frame(1), 5);
    ASSERT_TRUE(saw(done("cap/f1.raw")));
    put_frame("elsewhere.raw", 2);
    ASSERT_TRUE(MoveFileExW((dir / "elsewhere.raw").c_str(), (dir / "cap/m.raw").c_str(), 0));
    ASSERT_TRUE(saw(done("cap/m.raw")));
    EXPECT_EQ(test::read_file(dir / "cap/f1_rgb.png"), single_run_png(1, first_gain));
    EXPECT_EQ(test::read_file(dir / "cap/m_rgb.png"), single_run_png(2, first_gain));
    const test::run_result r = remove_folder();
    EXPECT_EQ(r.out, test::banner + ready + done("cap/f1.raw") + done("cap/m.raw") + removed +
                         summary(2, 2, 0));
    EXPECT_EQ(r.status, 1);
}

// The scan at start: a frame without a current picture (none, one whose time is older or newer
// than its sources' newest) is converted, a picture that records its frame and gains as they are
// is left alone; names that do not match are never taken, then or later.
TEST_F(WindowsWatch, CatchesUpAtStartAndTakesOnlyMatchingNames) {
    put_frame("cap/new.raw", 3);
    put_frame("cap/stale.raw", 4);
    put_frame("cap/fresh.raw", 5);
    put_frame("cap/later.raw", 6);
    put_frame("cap/notes.txt", 7);
    put_frame("cap/.zel2rgb-Ab12Cd.raw", 8);  // as the program names its temporaries
    const std::vector<std::uint8_t> kept = single_run_png(9, first_gain);
    for (const char* name : {"stale", "fresh", "later"})
        test::write_file(dir / "cap" / (std::string(name) + "_rgb.png"), kept);
    const fs::file_time_type newest = test::modified_time(dir / "cap/new.raw");
    for (const char* file : {"bin/zel_flat.raw", "cap/stale.raw", "cap/fresh.raw", "cap/later.raw",
                             "cap/fresh_rgb.png"})
        test::set_modified_time(dir / file, newest);
    test::set_modified_time(dir / "cap/stale_rgb.png", newest - std::chrono::seconds(10));
    test::set_modified_time(dir / "cap/later_rgb.png", newest + std::chrono::seconds(10));
    start({"-j", "2"});
    ASSERT_TRUE(saw(ready));
    for (const char* name : {"new", "stale", "later"})
        ASSERT_TRUE(saw(done(std::string("cap/") + name + ".raw")));
    put_frame("cap/later.txt", 10);
    put_frame("cap/f1.raw", 1);
    ASSERT_TRUE(saw(done("cap/f1.raw")));
    EXPECT_EQ(test::read_file(dir / "cap/new_rgb.png"), single_run_png(3, first_gain));
    EXPECT_EQ(test::read_file(dir / "cap/stale_rgb.png"), single_run_png(4, first_gain));
    EXPECT_EQ(test::read_file(dir / "cap/later_rgb.png"), single_run_png(6, first_gain));
    EXPECT_EQ(test::read_file(dir / "cap/fresh_rgb.png"), kept);
    EXPECT_EQ(test::modified_time(dir / "cap/fresh_rgb.png"), newest);
    EXPECT_EQ(test::list_dir(dir / "cap"),
              (std::vector<std::string>{".zel2rgb-Ab12Cd.raw", "f1.raw", "f1_rgb.png", "fresh.raw",
                                        "fresh_rgb.png", "later.raw", "later.txt", "later_rgb.png",
                                        "new.raw", "new_rgb.png", "notes.txt", "stale.raw",
                                        "stale_rgb.png"}));
    const test::run_result r = remove_folder();
    EXPECT_EQ(sorted_lines(r.out), sorted_lines(test::banner + ready + done("cap/new.raw") +
                                                done("cap/stale.raw") + done("cap/later.raw") +
                                                done("cap/f1.raw") + removed + summary(4, 4, 0)));
    EXPECT_TRUE(r.out.ends_with(done("cap/f1.raw") + removed + summary(4, 4, 0)));
    EXPECT_EQ(r.status, 1);
}

// A new calibration renamed over the gain file, as zelflat delivers it: the frames after it use
// it. The file's identity on Windows is its volume and file index.
TEST_F(WindowsWatch, ReadsTheGainFileAgainWhenItIsReplaced) {
    start();
    ASSERT_TRUE(saw(ready));
    put_frame("cap/f1.raw", 1);
    ASSERT_TRUE(saw(done("cap/f1.raw")));
    test::write_file(dir / "bin/new.raw",
                     test::gain_file_of_size(test::second_gain, flat_field_bytes));
    // Retried as the program retries its own replacements: the watch looks at the gain file ten
    // times a second, and a file open that instant cannot be replaced on Windows.
    bool replaced = false;
    DWORD error = 0;
    for (int attempt = 0; attempt < 50 && !replaced; ++attempt) {
        replaced = MoveFileExW((dir / "bin/new.raw").c_str(), (dir / "bin/zel_flat.raw").c_str(),
                               MOVEFILE_REPLACE_EXISTING) != 0;
        if (!replaced) {
            error = GetLastError();
            Sleep(10);
        }
    }
    ASSERT_TRUE(replaced) << "error " << error;
    if (error != 0) std::printf("replaced after error %lu\n", error);
    put_frame("cap/f2.raw", 2);
    ASSERT_TRUE(saw(done("cap/f2.raw")));
    EXPECT_EQ(test::read_file(dir / "cap/f1_rgb.png"), single_run_png(1, first_gain));
    EXPECT_EQ(test::read_file(dir / "cap/f2_rgb.png"), single_run_png(2, test::second_gain));
    const test::run_result r = remove_folder();
    EXPECT_EQ(r.out, test::banner + ready + done("cap/f1.raw") +
                         "gains reloaded from bin/zel_flat.raw\n" + done("cap/f2.raw") + removed +
                         summary(2, 2, 0));
}

// Names that differ in case name one picture on Windows, which belongs to the first of them in
// byte order: "X.bin" takes it over from "x.raw", which is refused once rewritten, and the
// holder, rewritten, converts again.
TEST_F(WindowsWatch, GivesAPictureOfNamesInOtherLettersToTheFirstInByteOrder) {
    fs::create_directory(dir / "pics");
    start({"--out=pics", "--match", "*", "-j", "1"});
    ASSERT_TRUE(saw("watching cap for *\n"));
    put_frame("cap/x.raw", 1);
    ASSERT_TRUE(saw(done("cap/x.raw", "pics")));
    put_frame("cap/X.bin", 2);
    const std::string taken = "pics/X_rgb.png now from cap/X.bin (was cap/x.raw)\n";
    ASSERT_TRUE(saw(taken + done("cap/X.bin", "pics")));
    put_frame("cap/x.raw", 3);
    const std::string refused = "ERROR pics/x_rgb.png is also the output of cap/X.bin\n";
    ASSERT_TRUE(saw(refused));
    EXPECT_EQ(test::read_file(dir / "pics/x_rgb.png"), single_run_png(2, first_gain));
    put_frame("cap/X.bin", 4);
    ASSERT_TRUE(saw(refused + done("cap/X.bin", "pics")));
    EXPECT_EQ(test::read_file(dir / "pics/X_rgb.png"), single_run_png(4, first_gain));
    // One file, in the letters of either name.
    const std::vector<std::string> pictures = test::list_dir(dir / "pics");
    EXPECT_TRUE(pictures == std::vector<std::string>{"x_rgb.png"} ||
                pictures == std::vector<std::string>{"X_rgb.png"})
        << ::testing::PrintToString(pictures);
    const test::run_result r = remove_folder();
    EXPECT_EQ(r.out, test::banner + "watching cap for *\n" + done("cap/x.raw", "pics") + taken +
                         done("cap/X.bin", "pics") + refused + done("cap/X.bin", "pics") + removed +
                         summary(2, 1, 1));
}

// Ctrl-Break, as a console sends it: the summary, and the status of a stopped batch.
TEST_F(WindowsWatch, StopsOnAConsoleEventWithItsSummary) {
    start();
    ASSERT_TRUE(saw(ready));
    put_frame("cap/f1.raw", 1);
    ASSERT_TRUE(saw(done("cap/f1.raw")));
    // Wine 8 refuses it for the console it gives a program started without a terminal (error
    // 12), and for one made by FreeConsole and AllocConsole (error 6).
    if (!run_->send_console_break())
        GTEST_SKIP() << "GenerateConsoleCtrlEvent refused (error " << GetLastError()
                     << "): no console event reaches the watch here";
    const test::run_result r = run_->finish();
    EXPECT_EQ(r.out, test::banner + ready + done("cap/f1.raw") + summary(1, 1, 0));
    EXPECT_EQ(r.status, 130);
}

#if defined(ZEL_FAULT_INJECTION)
// A change lost as when the system's buffer of changes overflows: the watch looks at the whole
// folder again, and the frame whose change was lost is converted all the same.
class WindowsWatchFault : public WindowsWatch {};

TEST_F(WindowsWatchFault, AnOverflowedBufferLosesNoFrame) {
    const test::scoped_environment fault{"ZEL_FAULT", "watch_overflow:1"};
    start();
    ASSERT_TRUE(saw(ready));
    put_frame("cap/f1.raw", 1);
    ASSERT_TRUE(saw(done("cap/f1.raw")));
    EXPECT_EQ(test::read_file(dir / "cap/f1_rgb.png"), single_run_png(1, first_gain));
    const test::run_result r = remove_folder();
    EXPECT_EQ(r.out, test::banner + ready + done("cap/f1.raw") + removed + summary(1, 1, 0));
}
#endif

}  // namespace
}  // namespace zel
