// The pieces of a batch that need no conversion: its command line, the names read from standard
// input, and the progress line's text.
#include <gtest/gtest.h>

#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#else
#include <unistd.h>
#endif

#include <string>
#include <thread>
#include <vector>

#include "apps/zel2rgb/batch_options.hpp"
#include "apps/zel2rgb/batch_progress.hpp"
#include "io/input_lines.hpp"

namespace zel {
namespace {

batch_command parse(const std::vector<const char*>& args) {
    return parse_batch_command(args);
}

TEST(BatchCommand, TakesOptionsInAnyOrderBeforeTheFrames) {
    struct accepted {
        std::vector<const char*> args;
        std::optional<std::string> flat_field;
        std::optional<std::uint32_t> jobs;
        bool quiet;
        std::vector<std::string> frames;
    };
    const accepted cases[] = {
        {{"a.raw", "b.raw"}, {}, {}, false, {"a.raw", "b.raw"}},
        {{"-"}, {}, {}, false, {"-"}},
        {{"--jobs", "3", "--flat", "g.raw", "--quiet", "a.raw"}, "g.raw", 3, true, {"a.raw"}},
        {{"--quiet", "--jobs", "1024", "-"}, {}, 1024, true, {"-"}},
        // The first frame ends the options: what follows is a frame, whatever it looks like.
        {{"a.raw", "--quiet", "-x"}, {}, {}, false, {"a.raw", "--quiet", "-x"}},
        {{"--", "--quiet", "-x.raw"}, {}, {}, false, {"--quiet", "-x.raw"}},
        {{"--jobs", "2", "--", "-"}, {}, 2, false, {"-"}},
        // The last of a repeated option counts.
        {{"--jobs", "2", "--jobs", "5", "a.raw"}, {}, 5, false, {"a.raw"}},
    };
    for (const accepted& c : cases) {
        const batch_command command = parse(c.args);
        ASSERT_TRUE(command.options) << c.args.front() << ": " << command.error;
        EXPECT_EQ(command.options->flat_field, c.flat_field) << c.args.front();
        EXPECT_EQ(command.options->jobs, c.jobs) << c.args.front();
        EXPECT_EQ(command.options->quiet, c.quiet) << c.args.front();
        EXPECT_FALSE(command.options->help);
        EXPECT_EQ(command.options->frames, c.frames) << c.args.front();
    }
    const batch_command help = parse({"--jobs", "2", "--help"});
    ASSERT_TRUE(help.options);
    EXPECT_TRUE(help.options->help);
}

TEST(BatchCommand, RefusesWhatItCannotUse) {
    const std::string jobs = "ERROR --jobs needs a number from 1 to 1024";
    struct refused {
        std::vector<const char*> args;
        std::string error;
    };
    const refused cases[] = {
        {{}, "ERROR no frames given: their names, or - to read them from standard input\n"},
        {{"--quiet", "--"},
         "ERROR no frames given: their names, or - to read them from standard input\n"},
        {{"--jobs"}, jobs + "\n"},
        {{"--jobs", "0", "a.raw"}, jobs + ", not 0\n"},
        {{"--jobs", "1025", "a.raw"}, jobs + ", not 1025\n"},
        {{"--jobs", "-1", "a.raw"}, jobs + ", not -1\n"},
        {{"--jobs", "2x", "a.raw"}, jobs + ", not 2x\n"},
        {{"--jobs", "", "a.raw"}, jobs + ", not \n"},
        {{"--jobs", "99999999999", "a.raw"}, jobs + ", not 99999999999\n"},
        {{"--flat"}, "ERROR --flat needs the gain file's name\n"},
        {{"--fast", "a.raw"}, "ERROR unknown option --fast\n"},
        {{"-j4", "a.raw"}, "ERROR unknown option -j4\n"},
        {{"--batch", "a.raw"}, "ERROR unknown option --batch\n"},
    };
    for (const refused& c : cases) {
        const batch_command command = parse(c.args);
        EXPECT_FALSE(command.options) << (c.args.empty() ? "(none)" : c.args.front());
        EXPECT_EQ(command.error, c.error);
    }
}

TEST(BatchCommand, NameOfALineDropsOneTrailingCarriageReturn) {
    EXPECT_EQ(name_of_line("a.raw"), "a.raw");
    EXPECT_EQ(name_of_line("a.raw\r"), "a.raw");
    EXPECT_EQ(name_of_line("a.raw\r\r"), "a.raw\r");
    EXPECT_EQ(name_of_line("\r"), "");
    EXPECT_EQ(name_of_line(""), "");
    EXPECT_EQ(name_of_line(" a b.raw "), " a b.raw ");
}

// Every line read back from a pipe that a thread writes in pieces of `piece` bytes.
std::vector<std::string> lines_through_pipe(const std::string& text, std::size_t piece) {
    int fds[2];
#if defined(_WIN32)
    EXPECT_EQ(::_pipe(fds, 64 * 1024, _O_BINARY), 0);
    const auto write_piece = [&](std::size_t at, std::size_t n) {
        return ::_write(fds[1], text.data() + at, static_cast<unsigned>(n)) == static_cast<int>(n);
    };
    const auto close_fd = [](int fd) { ::_close(fd); };
#else
    EXPECT_EQ(::pipe(fds), 0);
    const auto write_piece = [&](std::size_t at, std::size_t n) {
        return ::write(fds[1], text.data() + at, n) == static_cast<ssize_t>(n);
    };
    const auto close_fd = [](int fd) { ::close(fd); };
#endif
    std::thread writer([&] {
        for (std::size_t at = 0; at < text.size(); at += piece) {
            EXPECT_TRUE(write_piece(at, std::min(piece, text.size() - at)));
        }
        close_fd(fds[1]);
    });
    std::vector<std::string> lines;
    input_lines input(fds[0]);
    while (std::optional<std::string> line = input.next()) lines.push_back(std::move(*line));
    writer.join();
    close_fd(fds[0]);
    return lines;
}

TEST(InputLines, GivesEveryLineHoweverThePipeCutsIt) {
    const std::string long_name(200'000, 'n');  // longer than one read
    struct line_case {
        std::string text;
        std::vector<std::string> lines;
    };
    const line_case cases[] = {
        {"", {}},
        {"\n", {""}},
        {"a\nb\n", {"a", "b"}},
        {"a\n\nb", {"a", "", "b"}},
        {"a\r\nb\r\n", {"a\r", "b\r"}},
        {long_name + "\nx\n" + long_name, {long_name, "x", long_name}},
    };
    for (const line_case& c : cases) {
        for (const std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{1} << 20}) {
            EXPECT_EQ(lines_through_pipe(c.text, piece), c.lines)
                << c.text.size() << " bytes in pieces of " << piece;
        }
    }
}

TEST(ProgressText, SaysHowFarHowFastAndHowLong) {
    EXPECT_EQ(progress_text(0, 300, 0.5), "0/300 frames");
    EXPECT_EQ(progress_text(12, 300, 2.0), "12/300 frames, 6.0 frames/s, 0:48 left");
    EXPECT_EQ(progress_text(12, std::nullopt, 2.0), "12 frames, 6.0 frames/s");
    EXPECT_EQ(progress_text(300, 300, 10.0), "300/300 frames, 30.0 frames/s, 0:00 left");
    EXPECT_EQ(progress_text(1, 100'001, 1.0), "1/100001 frames, 1.0 frames/s, 27:46:40 left");
    EXPECT_EQ(progress_text(10, 70, 1.0), "10/70 frames, 10.0 frames/s, 0:06 left");
    // The time left is rounded to the nearest second, not cut.
    EXPECT_EQ(progress_text(3, 10, 2.0), "3/10 frames, 1.5 frames/s, 0:05 left");
    EXPECT_EQ(progress_text(7, 600, 1.0), "7/600 frames, 7.0 frames/s, 1:25 left");
    EXPECT_EQ(progress_text(3, 10'804, 1.0), "3/10804 frames, 3.0 frames/s, 1:00:00 left");
}

}  // namespace
}  // namespace zel
