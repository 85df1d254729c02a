// Helpers shared by the tests: scratch directories, whole-file I/O, running the built binary
// and decoding the PNGs it writes.
#pragma once

#include <sys/types.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace zel::test {

namespace fs = std::filesystem;

// Whether the run is CI's (CI=true, as CI services set it), where every tool a test needs is
// installed: a missing one is a failure of the machine, not a reason to skip.
bool under_ci();

// A test that needs a tool which is missing here: skipped, or under CI failed.
#define ZEL_NEEDS_TOOL(present, tool)                                        \
    do {                                                                     \
        if (!(present)) {                                                    \
            if (::zel::test::under_ci()) GTEST_FAIL() << "needs " << (tool); \
            GTEST_SKIP() << "needs " << (tool);                              \
        }                                                                    \
    } while (false)

// A fresh directory under the system's temporary directory, removed with everything in it.
class temp_dir {
  public:
    temp_dir();
    ~temp_dir();
    temp_dir(const temp_dir&) = delete;
    temp_dir& operator=(const temp_dir&) = delete;
    const fs::path& path() const { return path_; }
    // `name` in UTF-8, with '/' between directories.
    fs::path operator/(const std::string& name) const;

  private:
    fs::path path_;
};

// Paths and the UTF-8 the programs take and print. Windows keeps names in UTF-16; the narrow
// strings of std::filesystem there are in the ANSI code page, hence the conversions. utf8_of
// separates directories by '/' everywhere.
std::string utf8_of(const fs::path& path);
fs::path utf8_path(const std::string& name);
// `name` in UTF-8 below `dir`.
fs::path join(const fs::path& dir, const std::string& name);
// Removes `dir` with everything below it, also what a test made read-only.
void remove_tree(const fs::path& dir);

std::vector<std::uint8_t> read_file(const fs::path& path);
void write_file(const fs::path& path, const std::vector<std::uint8_t>& bytes);

// Names of the entries of a directory, sorted.
std::vector<std::string> list_dir(const fs::path& dir);

// A file's modification time to the tick its file system keeps. std::filesystem's last_write_time
// on MinGW sets and reads whole seconds only (utime and _wstat64), where NTFS keeps 100 ns.
fs::file_time_type modified_time(const fs::path& path);
void set_modified_time(const fs::path& path, fs::file_time_type time);

struct run_result {
    // Everything the program wrote to standard output, lines ended by "\n"; with standard error
    // too (the console as a terminal shows it) unless the run kept them apart.
    std::string out;
    std::string err;  // standard error, where the run kept it apart from `out`
    int status = -1;  // exit status as a shell sees it (0..255), as Windows keeps it there
    // The bytes as written: `out` on POSIX systems; on Windows, whose text mode ends lines with
    // CR LF, `out` with every "\n" as "\r\n" (the runner fails the test on a bare "\n").
    std::string console;
};

// The status of a refused input: -1, which a POSIX shell sees as 255 and Windows keeps.
#if defined(_WIN32)
inline constexpr int bad_input_status = -1;
#else
inline constexpr int bad_input_status = 255;
#endif

struct run_options {
    fs::path cwd;
    // argv[0] as the program receives it; the built binary is executed whatever this says.
    std::string program_name;
    // Bound by file permissions: root drops to 'nobody' (running a copy of the binary placed in
    // `cwd`, which the test opens to 'nobody'); any other user already is and runs as itself.
    bool as_unprivileged_user = false;
    fs::path standard_input = {};  // a file to read standard input from; empty: inherited
    // Standard error into run_result::err rather than into `out` with standard output.
    bool errors_apart = false;
};

// Executes `binary` with argv[0] from the options and `args` behind it. A child that cannot
// start the program fails the current test saying why, and gives status 127.
run_result run_binary(const std::string& binary, const std::vector<std::string>& args,
                      const run_options& options);
run_result run_converter_binary(const std::vector<std::string>& args, const run_options& options);
run_result run_zelflat_binary(const std::vector<std::string>& args, const run_options& options);
#if !defined(_WIN32)
// A run of a built program with more control than run_binary gives (which is this with the
// defaults).
struct controlled_run {
    // In the child just before exec, standard output already on the pipe: limits, signal
    // dispositions, another standard output.
    std::function<void()> before_exec = {};
    // Each time the run stops itself (a stop point of the fault build); it goes on afterwards.
    std::function<void(pid_t)> on_stop = {};
    // Ends a run that hangs with SIGALRM, so that a regression fails instead of waiting forever.
    unsigned timeout_seconds = 60;
};
run_result run_controlled(const std::string& binary, const std::vector<std::string>& args,
                          const run_options& options, const controlled_run& control);

// A run of a program still going, its standard output read as it comes; SIGHUP, SIGINT and
// SIGTERM start with their default action. Killed and waited for when destroyed before it ended.
class running_binary {
  public:
    running_binary(const std::string& binary, const std::vector<std::string>& args,
                   const run_options& options);
    ~running_binary();
    running_binary(const running_binary&) = delete;
    running_binary& operator=(const running_binary&) = delete;

    // Reads standard output until it holds `text`; false when it ended without.
    bool wait_for_output(const std::string& text);
    void send_signal(int signal) const;
    pid_t pid() const { return pid_; }
    // Stops reading: the program's next write to standard output meets a closed pipe.
    void close_output();
    // The pipe of its standard output holds one page from now on: a console that is not read
    // soon stops taking bytes.
    void shrink_output_pipe() const;
    // Waits at most `patience` for the program to end, reading nothing of its output; whether it
    // ended. finish() then gives its status.
    bool ends_within(std::chrono::milliseconds patience);
    // Reads standard output to its end and waits for the program to end.
    run_result finish();

  private:
    pid_t pid_ = -1;
    int out_fd_ = -1;
    std::optional<int> wait_status_;  // once it ended
    std::string out_;
    std::string copy_;  // the program's copy that 'nobody' runs, removed with the run
    std::FILE* error_file_ = nullptr;  // standard error kept apart, read by finish()
};

// Runs `name` as a shell finds an installed program: through `search_path` as PATH, with argv[0]
// the name alone.
run_result run_through_path(const std::string& name, const std::string& search_path,
                            const std::vector<std::string>& args, const fs::path& cwd);
#else
// A run of a program still going, in a process group of its own, its standard output read as it
// comes. Ended by force should it still run a minute after the test first waited on it, so that
// a regression fails instead of hanging; killed and waited for when destroyed before it ended.
class running_binary {
  public:
    running_binary(const std::string& binary, const std::vector<std::string>& args,
                   const run_options& options);
    ~running_binary();
    running_binary(const running_binary&) = delete;
    running_binary& operator=(const running_binary&) = delete;

    // Reads standard output until it holds `text` (lines ended by "\n", as run_result::out);
    // false when it ended, or the minute passed, without.
    bool wait_for_output(const std::string& text);
    // Ctrl-Break to its process group, as the console sends it; false when the system refused.
    bool send_console_break() const;
    // Reads standard output to its end and waits for the program to end.
    run_result finish();

  private:
    bool read_some();
    std::intptr_t process_ = -1;
    std::intptr_t out_ = -1;
    unsigned long id_ = 0;
    std::string console_;
    std::uint64_t deadline_ms_ = 0;
};
#endif

// Why a run `as_unprivileged_user` would still ignore file permissions here, "" when it would
// not (the tests of unreadable files and read-only directories skip with this reason).
std::string unprivileged_run_problem();

// Runs that overlap: started one after the other, each finished when its output is read.
struct started_run {
    std::intptr_t process = -1;  // pid, or the process's HANDLE
    std::intptr_t out = -1;      // the read end of its standard output
};
started_run start_binary(const std::string& binary, const std::vector<std::string>& args,
                         const std::string& program_name);
run_result finish(const started_run& run);

// The environment that children started from now on inherit.
void set_environment(const char* name, const std::string& value);
void unset_environment(const char* name);

struct decoded_png {
    std::uint32_t width = 0, height = 0;
    int bit_depth = 0, colour_type = 0, interlace = 0;
    std::vector<std::string> chunk_types;  // in file order
    std::vector<std::uint8_t> rgb;         // rows of red, green, blue bytes
};

// Decodes with libpng; fails the current test on anything libpng refuses.
decoded_png decode_png(const std::vector<std::uint8_t>& bytes);

// A raw frame of seeded random bytes.
std::vector<std::uint8_t> random_frame(std::uint32_t seed);

// `rest` behind the eight bytes every PNG file begins with: what the converter takes for an
// earlier picture, which it may replace.
std::vector<std::uint8_t> png_file_bytes(const std::vector<std::uint8_t>& rest);

}  // namespace zel::test
