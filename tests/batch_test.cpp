// The pieces of a batch that need no conversion: the names read from standard input, the claims
// of outputs, the text of its lines, the workers its process may have, and the progress line's
// text.
#include <gtest/gtest.h>

#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#else
#include <unistd.h>
#endif

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "apps/zel2rgb/batch_options.hpp"
#include "apps/zel2rgb/job_sizing.hpp"
#include "apps/zel2rgb/result_lines.hpp"
#include "apps/zel2rgb/run_progress.hpp"
#include "frame/output_claims.hpp"
#include "io/input_lines.hpp"
#include "support.hpp"

namespace zel {
namespace {

TEST(BatchCommand, NameOfALineDropsOneTrailingCarriageReturn) {
    EXPECT_EQ(name_of_line("a.raw"), "a.raw");
    EXPECT_EQ(name_of_line("a.raw\r"), "a.raw");
    EXPECT_EQ(name_of_line("a.raw\r\r"), "a.raw\r");
    EXPECT_EQ(name_of_line("\r"), "");
    EXPECT_EQ(name_of_line(""), "");
    EXPECT_EQ(name_of_line(" a b.raw "), " a b.raw ");
}

// Every line read back from a pipe that a thread writes in pieces of `piece` bytes; a line too
// long shows as "<too long>".
std::vector<std::string> lines_through_pipe(const std::string& text, std::size_t piece,
                                            std::size_t longest = std::size_t{1} << 20,
                                            char separator = '\n') {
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
    input_lines input(fds[0], longest, separator);
    while (std::optional<input_line> line = input.next()) {
        EXPECT_TRUE(line->text.empty() || !line->too_long);
        lines.push_back(line->too_long ? "<too long>" : std::move(line->text));
    }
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

// `find -print0`: a name may hold a line end, and ends only at a NUL.
TEST(InputLines, EndsNamesAtTheirNulWhenAskedTo) {
    using std::string_literals::operator""s;
    struct line_case {
        std::string text;
        std::vector<std::string> lines;
    };
    const line_case cases[] = {
        {"", {}},
        {"a\nb\0c\r\0"s, {"a\nb", "c\r"}},
        {"a\0\0b"s, {"a", "", "b"}},
        {"a\n\n"s, {"a\n\n"}},
    };
    for (const line_case& c : cases) {
        for (const std::size_t piece : {std::size_t{1}, std::size_t{1} << 20}) {
            EXPECT_EQ(lines_through_pipe(c.text, piece, std::size_t{1} << 20, '\0'), c.lines)
                << c.text.size() << " bytes in pieces of " << piece;
        }
    }
}

TEST(BatchLines, EscapeTheControlCharactersOfNamesAndEndOneLine) {
    struct line_case {
        std::string message;
        std::string line;
    };
    const line_case cases[] = {
        {"a.raw -> a_rgb.png : Done!", "a.raw -> a_rgb.png : Done!\n"},
        {"ERROR opening a.raw\n", "ERROR opening a.raw\n"},
        {"ERROR opening a\n.raw\n", "ERROR opening a\\n.raw\n"},
        {"ERROR opening a\n\n", "ERROR opening a\\n\n"},
        {"a\tb\rc", "a\\tb\\rc\n"},
        {std::string("\x01\x1f\x7f\x00", 4), "\\x01\\x1f\\x7f\\x00\n"},
        {"\x1b[31mred", "\\x1b[31mred\n"},
        // Kept: the printable bytes, a backslash, and bytes above 0x7F (UTF-8, or not).
        {" ~\\x41", " ~\\x41\n"},
        {"\xc3\xa9\x80\xff", "\xc3\xa9\x80\xff\n"},
        {"", "\n"},
    };
    for (const line_case& c : cases) EXPECT_EQ(line_of(c.message), c.line) << c.message;
}

// POSIX only: the claims' table makes symbolic links, which Windows lets only some users make,
// and the workers' sizing reads POSIX limits, which Windows does not have.
#if !defined(_WIN32)
// Names below a scratch directory, as a batch run there lists them.
class OutputClaims : public ::testing::Test {
  protected:
    OutputClaims() {
        std::filesystem::current_path(dir.path());
        for (const char* name :
             {"a.raw", "a.bin", "a", "b.raw", "b.bin", "g.raw", "cap.001", "cap.002"})
            test::write_file(dir / name, test::random_frame(1));
        test::write_file(dir / "s.json", {'{', '}'});
        std::filesystem::create_directory(dir / "d");
        std::filesystem::create_directory_symlink(".", dir / "here");
        std::filesystem::create_hard_link(dir / "b.raw", dir / "b.link");
    }
    ~OutputClaims() override { std::filesystem::current_path(previous); }

    const std::filesystem::path previous = std::filesystem::current_path();
    const test::temp_dir dir;
};

TEST_F(OutputClaims, TheFirstFrameKeepsAnOutputAndTheSameFileMayComeAgain) {
    output_claims claims(identity_of("g.raw"));
    struct claim_case {
        std::string name;
        std::string refusal;
    };
    const claim_case cases[] = {
        {"a.raw", ""},
        {"a.bin", "ERROR a_rgb.png is also the output of a.raw\n"},
        {"./a.bin", "ERROR ./a_rgb.png is also the output of a.raw\n"},
        {"d/../a.bin", "ERROR d/../a_rgb.png is also the output of a.raw\n"},
        {"here/a.bin", "ERROR here/a_rgb.png is also the output of a.raw\n"},
        {"a", "ERROR a_rgb.png is also the output of a.raw\n"},
        // The same file under other names: converted again.
        {"a.raw", ""},
        {"./a.raw", ""},
        {"d/../a.raw", ""},
        {"here/a.raw", ""},
        {"cap.001", ""},
        {"cap.002", "ERROR cap_rgb.png is also the output of cap.001\n"},
        // A hard link is the same file; the output of its own name is its own.
        {"b.raw", ""},
        {"b.link", ""},
        {"b.bin", "ERROR b_rgb.png is also the output of b.raw\n"},
        // Only a file that can be a frame claims: a missing one or a short sidecar fails on its
        // own and leaves the picture to the frame of its name.
        {"x.raw", ""},
        {"x.raw", ""},
        {"x.bin", ""},
        {"no/x.raw", ""},
        {"s.json", ""},
        {"s.raw", ""},
        {"g.raw", "ERROR g.raw is the gain file\n"},
        {"here/g.raw", "ERROR here/g.raw is the gain file\n"},
        {"g.bin", ""},
        // Refused when read: no claim.
        {std::string("a.raw\0x", 7), ""},
    };
    for (const claim_case& c : cases) EXPECT_EQ(claims.refusal_of(c.name), c.refusal) << c.name;
}

// Frames of several folders into one: the folder's own name no longer tells the outputs apart.
TEST_F(OutputClaims, InAnOutputDirectoryFramesOfOtherFoldersCollide) {
    output_claims claims(std::nullopt, "d");
    std::filesystem::create_directory(dir / "e");
    test::write_file(dir / "e/a.raw", test::random_frame(2));
    EXPECT_EQ(claims.refusal_of("a.raw"), "");
    EXPECT_EQ(claims.refusal_of("e/a.raw"), "ERROR d/a_rgb.png is also the output of a.raw\n");
    EXPECT_EQ(claims.refusal_of("./a.raw"), "");
    EXPECT_EQ(claims.refusal_of("b.raw"), "");
}

TEST_F(OutputClaims, WithoutAGainFileEveryFileMayBeAFrame) {
    output_claims claims(std::nullopt);
    EXPECT_EQ(claims.refusal_of("g.raw"), "");
    EXPECT_EQ(claims.refusal_of("zel_flat.raw"), "");
}

// Lines longer than the reader keeps are reported once and skipped to their end, whether their
// end is in the same read or many reads later, or never comes.
TEST(InputLines, ReportsALineTooLongAndSkipsToItsEnd) {
    const std::string longest(10, 'k');
    const std::string huge(300'000, 'h');  // several reads
    struct line_case {
        std::string text;
        std::vector<std::string> lines;
    };
    const line_case cases[] = {
        {longest + "\n" + longest, {longest, longest}},
        {longest + "x\nb\n", {"<too long>", "b"}},
        {"a\n" + longest + "x", {"a", "<too long>"}},
        {huge + "\nb\n" + huge + "\n\nc", {"<too long>", "b", "<too long>", "", "c"}},
        {huge, {"<too long>"}},
        {std::string(70'000, '\0') + "\nz", {"<too long>", "z"}},
    };
    for (const line_case& c : cases) {
        for (const std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{1} << 20}) {
            if (piece == 1 && c.text.size() > 100'000) continue;  // a write a byte: slow
            EXPECT_EQ(lines_through_pipe(c.text, piece, longest.size()), c.lines)
                << c.text.size() << " bytes in pieces of " << piece;
        }
    }
}

// Each worker holds an open file, a thread, and its stack, arena and frame in the address space;
// the name reader holds a thread and its stack and arena besides.
TEST(BatchSizing, StartsNoMoreWorkersThanTheProcessMayHave) {
    constexpr std::uint64_t mib = 1 << 20;
    const std::uint64_t arena = 2 * 4 * mib * sizeof(long);
    const std::uint64_t stack = 8 * mib;
    const std::uint64_t worker = stack + arena + 8 * mib;
    const std::uint64_t spare = stack + 2 * arena;
    struct sizing_case {
        std::uint32_t wanted;
        process_room room;
        std::uint32_t jobs;
    };
    const sizing_case cases[] = {
        {15, {std::nullopt, std::nullopt, std::nullopt, stack}, 15},
        // `ulimit -n 16` with the three standard descriptors open; one file kept for the process.
        {15, {13, std::nullopt, std::nullopt, stack}, 12},
        {15, {13 + 3, std::nullopt, std::nullopt, stack}, 15},
        {15, {2, std::nullopt, std::nullopt, stack}, 1},
        {15, {0, std::nullopt, std::nullopt, stack}, 1},  // at least one: it fails its frames
        // The name reader's thread first.
        {15, {std::nullopt, 8, std::nullopt, stack}, 7},
        {15, {std::nullopt, 1, std::nullopt, stack}, 1},
        {4, {std::nullopt, 100, std::nullopt, stack}, 4},
        {15, {std::nullopt, std::nullopt, spare + 3 * worker, stack}, 3},
        {15, {std::nullopt, std::nullopt, spare + 3 * worker - 1, stack}, 2},
        {15, {std::nullopt, std::nullopt, spare - 1, stack}, 1},
        // A stack set larger (`ulimit -s`) counts for every worker.
        {15, {std::nullopt, std::nullopt, spare + 3 * worker, 4 * stack}, 2},
        {15, {13, 8, spare + 3 * worker, stack}, 3},
        // Threads that share the main thread's arena (under an address-space limit) reserve none.
        {15, {std::nullopt, std::nullopt, mib + 3 * (mib + 8 * mib), mib, 0}, 3},
        {15, {std::nullopt, std::nullopt, mib + 3 * (mib + 8 * mib) - 1, mib, 0}, 2},
    };
    for (const sizing_case& c : cases) {
        EXPECT_EQ(jobs_within(c.wanted, c.room), c.jobs)
            << c.wanted << " wanted, files " << c.room.open_files.value_or(0) << ", threads "
            << c.room.threads.value_or(0) << ", bytes " << c.room.address_space.value_or(0);
    }
}
#endif  // !_WIN32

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
