// The programs against what surrounds a run: a batch longer than its window of names, gain files
// that cannot be opened for one reason or another, the umask and a link at the output name, a
// console that is unbuffered and full, and standard error on a terminal or a pipe.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "convert/conversion.hpp"
#include "core/flat_field.hpp"
#include "frame/paths.hpp"
#include "reliability_support.hpp"

namespace zel {
namespace {

namespace fs = test::fs;

std::string done(const std::string& input) {
    return input + " -> " + output_name_of(input) + " : Done!\n";
}

// The picture of the test's frame with unity gains, made once.
const std::vector<std::uint8_t>& unity_png() {
    static const std::vector<std::uint8_t> png =
        convert_in_memory(test::frame_of_size(raw_frame_bytes), std::nullopt).bytes;
    return png;
}

// "PREFIXN.raw"; also a summary line. (Built with snprintf: GCC 12 warns falsely about
// concatenations with std::to_string.)
std::string numbered(const char* prefix, int n) {
    char name[64];
    std::snprintf(name, sizeof name, "%s%d.raw", prefix, n);
    return name;
}

std::string summary(int frames, int converted, int failed) {
    char line[96];
    std::snprintf(line, sizeof line, "%d frames: %d converted, %d failed\n", frames, converted,
                  failed);
    return line;
}

std::vector<std::string> batch_args(std::vector<std::string> options,
                                    const std::vector<std::string>& frames) {
    options.insert(options.begin(), "--batch");
    options.insert(options.end(), frames.begin(), frames.end());
    return options;
}

class LongBatch : public test::converter_fixture, public ::testing::Test {};

// Two jobs hold at most 8 × 2 + 16 = 32 names waiting to be printed: a hundred go through that
// window three times over. Most are missing, which fails at once; every tenth is a frame.
TEST_F(LongBatch, RunsPastItsWindowOfNamesToTheEnd) {
    put_gains(test::gain_file_of_size(UNITY_GAIN, flat_field_bytes));
    std::vector<std::string> names;
    std::string lines;
    std::string list;
    for (int n = 1; n <= 100; ++n) {
        const bool frame = n % 10 == 0;
        names.push_back(numbered(frame ? "frame" : "absent", n));
        if (frame) test::write_file(dir / names.back(), test::frame_of_size(raw_frame_bytes));
        lines += frame ? done(names.back())
                       : "ERROR opening " + names.back() + ": No such file or directory\n";
        list += names.back() + "\n";
    }
    const std::string out = test::banner + lines + summary(100, 10, 90);
    const test::temp_dir input_dir;
    test::write_file(input_dir / "names", {list.begin(), list.end()});

    struct way {
        const char* label;
        std::vector<std::string> args;
        fs::path standard_input;
    };
    for (const way& w :
         {way{"named", batch_args({"--jobs", "2"}, names), {}},
          way{"from standard input", batch_args({"--jobs", "2"}, {"-"}), input_dir / "names"}}) {
        // A batch that hangs is ended by the alarm, and fails.
        const test::run_result r = test::run_controlled(
            ZEL2RGB_BINARY, w.args, {dir.path(), "bin/zel2rgb", false, w.standard_input},
            {.timeout_seconds = 30});
        EXPECT_EQ(r.out, out) << w.label;
        EXPECT_EQ(r.status, 1) << w.label;
        for (const std::string& name : names) {
            if (!name.starts_with("frame")) continue;
            EXPECT_EQ(test::read_file(dir / output_name_of(name)), unity_png()) << name;
            fs::remove(dir / output_name_of(name));
        }
    }
}

// Only a gain file that is not there means unity gains; any other failure to open it refuses it,
// and a path through a file that is no directory names no file either.
class GainFileOpening : public test::converter_fixture, public ::testing::Test {};

TEST_F(GainFileOpening, RefusesEveryFailureButAMissingFile) {
    test::write_file(dir / "frame.raw", test::frame_of_size(raw_frame_bytes));
    fs::create_directory(dir / "bin");
    fs::create_symlink("zel_flat.raw", dir / "bin/zel_flat.raw");  // a loop
    const std::string long_name(300, 'g');
    struct opening_case {
        const char* label;
        std::string program;  // argv[0]; the gain file is zel_flat.raw beside it
        std::vector<std::string> args;
        std::string out;
        int status;
        bool converted;
    };
    const opening_case cases[] = {
        {"a link to itself",
         "bin/zel2rgb",
         {"frame.raw"},
         "ERROR reading bin/zel_flat.raw: Too many levels of symbolic links\n",
         test::bad_input_status,
         false},
        {"a link to itself, in a batch",
         "bin/zel2rgb",
         {"--batch", "frame.raw"},
         "ERROR reading bin/zel_flat.raw: Too many levels of symbolic links\n",
         test::bad_input_status,
         false},
        {"a name too long",
         "bin/zel2rgb",
         {"--batch", "--flat", long_name, "frame.raw"},
         "ERROR reading " + long_name + ": File name too long\n",
         test::bad_input_status,
         false},
        {"below a file that is no directory",
         "frame.raw/zel2rgb",
         {"frame.raw"},
         "frame.raw/zel_flat.raw flatfield not foundframe.raw -> frame_rgb.png : Done!",
         0,
         true},
        {"below a file that is no directory, in a batch",
         "frame.raw/zel2rgb",
         {"--batch", "frame.raw", "frame.raw"},
         "frame.raw/zel_flat.raw flatfield not found\n" + done("frame.raw") + done("frame.raw") +
             summary(2, 2, 0),
         0,
         true},
    };
    for (const opening_case& c : cases) {
        const test::run_result r = test::run_converter_binary(c.args, {dir.path(), c.program});
        EXPECT_EQ(r.out, test::banner + c.out) << c.label;
        EXPECT_EQ(r.status, c.status) << c.label;
        EXPECT_EQ(fs::exists(dir / "frame_rgb.png"), c.converted) << c.label;
        fs::remove(dir / "frame_rgb.png");
    }
}

// The umask of a run decides a new file's mode, whatever the test's own is; a link at the output
// name is a name to replace, and the mode of the file it points to does not count.
class OutputModes : public test::converter_fixture, public ::testing::Test {};

TEST_F(OutputModes, ANewNameTakesTheUmaskOfTheRun) {
    test::write_file(dir / "frame.raw", test::frame_of_size(raw_frame_bytes));
    put_gains(test::gain_file_of_size(UNITY_GAIN, flat_field_bytes));
    test::write_file(dir / "target.png", {'t'});
    fs::permissions(dir / "target.png", fs::perms(0600));
    struct mode_case {
        const char* label;
        mode_t umask;
        bool through_link;
        mode_t mode;
    };
    for (const mode_case c : {mode_case{"umask 002", 002, false, 0664},
                              {"umask 077", 077, false, 0600},
                              {"umask 022", 022, false, 0644},
                              {"a link to a 0600 file, umask 002", 002, true, 0664}}) {
        if (c.through_link) fs::create_symlink("target.png", dir / "frame_rgb.png");
        const mode_t mask = c.umask;
        const test::run_result r = run({"frame.raw"}, {.before_exec = [mask] { ::umask(mask); }});
        EXPECT_EQ(r.out, test::banner + "frame.raw -> frame_rgb.png : Done!") << c.label;
        struct stat status {};
        ASSERT_EQ(::lstat((dir / "frame_rgb.png").c_str(), &status), 0) << c.label;
        EXPECT_TRUE(S_ISREG(status.st_mode)) << c.label;
        EXPECT_EQ(status.st_mode & 07777, c.mode) << c.label;
        EXPECT_EQ(test::read_file(dir / "frame_rgb.png"), unity_png()) << c.label;
        fs::remove(dir / "frame_rgb.png");
    }
    EXPECT_EQ(test::read_file(dir / "target.png"), std::vector<std::uint8_t>{'t'});
    EXPECT_EQ(fs::status(dir / "target.png").permissions(), fs::perms(0600));
}

// `stdbuf -o0 zel2rgb frame.raw >/dev/full`: every message fails as it is printed, and nothing
// is left to fail at the end, so only the stream's error state can tell.
class UnbufferedConsole : public test::converter_fixture, public ::testing::Test {};

TEST_F(UnbufferedConsole, OnAFullDeviceFailsTheRun) {
    const char* const stdbuf = "/usr/bin/stdbuf";
    if (::access(stdbuf, X_OK) != 0) GTEST_SKIP() << "needs stdbuf (coreutils)";
    if (::access("/dev/full", W_OK) != 0) GTEST_SKIP() << "needs /dev/full";
    if (test::sanitized())
        GTEST_SKIP() << "stdbuf preloads its library ahead of the sanitizer's runtime";
    test::write_file(dir / "frame.raw", test::frame_of_size(raw_frame_bytes));
    // A copy of the program with no gain file beside it, whatever `make demo` put beside the
    // built one: stdbuf runs it by its full path.
    const fs::path program = dir / "alone" / "zel2rgb";
    fs::create_directories(program.parent_path());
    fs::copy_file(ZEL2RGB_BINARY, program);
    const test::controlled_run to_full_device{.before_exec = [] {
        const int fd = ::open("/dev/full", O_WRONLY);
        if (fd >= 0) ::dup2(fd, STDOUT_FILENO);
    }};
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"frame.raw"}, {"--batch", "frame.raw"}}) {
        std::vector<std::string> command = {"-o0", program.string()};
        command.insert(command.end(), args.begin(), args.end());
        const test::run_result r =
            test::run_controlled(stdbuf, command, {dir.path(), "stdbuf"}, to_full_device);
        EXPECT_EQ(r.status, 1) << args.front();
        EXPECT_EQ(test::read_file(dir / "frame_rgb.png"), unity_png()) << args.front();
        fs::remove(dir / "frame_rgb.png");
    }
}

// Standard error of a batch, read as it comes from a terminal (a pseudo-terminal of the test's)
// or a pipe.
class captured_error {
  public:
    explicit captured_error(bool terminal) {
        if (terminal) {
            if (::openpty(&read_end_, &write_end_, nullptr, nullptr, nullptr) != 0) return;
            termios raw{};
            ::tcgetattr(write_end_, &raw);
            ::cfmakeraw(&raw);  // the bytes as written, no "\n" made "\r\n"
            ::tcsetattr(write_end_, TCSANOW, &raw);
            ::fcntl(read_end_, F_SETFD, FD_CLOEXEC);
            ::fcntl(write_end_, F_SETFD, FD_CLOEXEC);
        } else {
            int fds[2];
            if (::pipe2(fds, O_CLOEXEC) != 0) return;
            read_end_ = fds[0];
            write_end_ = fds[1];
        }
        reader_ = std::thread([this] {
            char buffer[4096];
            // A terminal whose other side is closed gives EIO rather than an end of file.
            for (ssize_t n; (n = ::read(read_end_, buffer, sizeof buffer)) > 0;)
                text_.append(buffer, static_cast<std::size_t>(n));
        });
    }
    ~captured_error() {
        if (write_end_ >= 0) ::close(write_end_);
        if (reader_.joinable()) reader_.join();
        if (read_end_ >= 0) ::close(read_end_);
    }
    captured_error(const captured_error&) = delete;
    captured_error& operator=(const captured_error&) = delete;

    bool ready() const { return reader_.joinable(); }
    // For the child, before exec.
    void make_standard_error() const { ::dup2(write_end_, STDERR_FILENO); }
    // Everything written, once the run has ended.
    const std::string& text() {
        ::close(write_end_);
        write_end_ = -1;
        reader_.join();
        return text_;
    }

  private:
    int read_end_ = -1;
    int write_end_ = -1;
    std::thread reader_;
    std::string text_;
};

// The progress line's bytes as draws ("\rTEXT\033[K") and erases ("\r\033[K"): "" when they
// make sense, else what is wrong. Each erase follows a draw, and the last thing sent is one.
std::string misdrawn(const std::string& error, std::vector<std::string>& drawn) {
    if (error.empty()) return "";
    if (error.front() != '\r') return "does not start with a carriage return";
    bool shown = false;
    for (std::size_t at = 1; at <= error.size();) {
        const std::size_t end = std::min(error.find('\r', at), error.size());
        const std::string piece = error.substr(at, end - at);
        if (!piece.ends_with("\033[K")) return "a piece without the clearing sequence: " + piece;
        if (piece == "\033[K") {
            if (!shown) return "an erase with nothing drawn";
            shown = false;
        } else {
            drawn.push_back(piece.substr(0, piece.size() - 3));
            shown = true;
        }
        at = end + 1;
    }
    return shown ? "the line is left drawn" : "";
}

class BatchProgress : public test::converter_fixture, public ::testing::Test {
  protected:
    BatchProgress() {
        put_gains(test::gain_file_of_size(UNITY_GAIN, flat_field_bytes));
        for (int n = 1; n <= frames; ++n) {
            names.push_back(numbered("p", n));
            test::write_file(dir / names.back(), test::frame_of_size(raw_frame_bytes));
            list += names.back() + "\n";
        }
        test::write_file(input_dir / "names", {list.begin(), list.end()});
    }

    // A batch with standard error on `error`; its console and status.
    test::run_result run_batch(const std::vector<std::string>& args, captured_error& error,
                               const fs::path& standard_input = {}) const {
        return test::run_controlled(
            ZEL2RGB_BINARY, batch_args({"--jobs", "1"}, args),
            {dir.path(), "bin/zel2rgb", false, standard_input},
            {.before_exec = [&error] { error.make_standard_error(); }, .timeout_seconds = 120});
    }

    std::string all_done() const {
        std::string lines = test::banner;
        for (const std::string& name : names) lines += done(name);
        return lines + summary(frames, frames, 0);
    }

    // Thirty frames on one job take a second or more: the line is drawn several times.
    static constexpr int frames = 30;
    std::vector<std::string> names;
    std::string list;
    test::temp_dir input_dir;
};

TEST_F(BatchProgress, NeverOnAPipe) {
    captured_error error(false);
    ASSERT_TRUE(error.ready());
    const test::run_result r = run_batch(names, error);
    EXPECT_EQ(r.out, all_done());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(error.text(), "");
}

TEST_F(BatchProgress, OnATerminalDrawnAndErasedWithTheTotalOnceKnown) {
    struct progress_case {
        const char* label;
        std::vector<std::string> args;
        fs::path standard_input;
    };
    for (const progress_case& c : {progress_case{"named frames", names, {}},
                                   {"frames from standard input", {"-"}, input_dir / "names"}}) {
        captured_error error(true);
        ASSERT_TRUE(error.ready());
        const test::run_result r = run_batch(c.args, error, c.standard_input);
        EXPECT_EQ(r.out, all_done()) << c.label;
        EXPECT_EQ(r.status, 0) << c.label;
        std::vector<std::string> drawn;
        EXPECT_EQ(misdrawn(error.text(), drawn), "") << c.label;
        ASSERT_FALSE(drawn.empty()) << c.label;
        // The names of standard input are all there long before the last frame is done.
        EXPECT_NE(drawn.back().find("/30 frames"), std::string::npos) << drawn.back();
        for (const std::string& line : drawn) EXPECT_EQ(line.find('\n'), std::string::npos);
    }
}

// A batch over before the first redraw draws nothing, and so erases nothing.
TEST_F(BatchProgress, NothingErasedWhereNothingWasDrawn) {
    for (int repeat = 0; repeat < 5; ++repeat) {
        captured_error error(true);
        ASSERT_TRUE(error.ready());
        const test::run_result r = run_batch({"absent1.raw", "absent2.raw"}, error);
        // The failures on standard error with the progress line, which is neither drawn nor
        // erased.
        EXPECT_EQ(r.out, test::banner + summary(2, 0, 2));
        EXPECT_EQ(error.text(),
                  "ERROR opening absent1.raw: No such file or directory\n"
                  "ERROR opening absent2.raw: No such file or directory\n");
    }
}

}  // namespace
}  // namespace zel
