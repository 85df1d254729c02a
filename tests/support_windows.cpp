// The Windows side of the test support: scratch directories, names in UTF-16, and programs run by
// CreateProcessW with argv[0] as typed, their standard output read through a pipe.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <system_error>

#include "io/file_time.hpp"
#include "support.hpp"

namespace zel::test {

std::string utf8_of(const fs::path& path) {
    // The generic form has '/' between directories, so tests can compare names with the same text
    // as on POSIX. The char8_t units are then copied one by one into a plain string.
    const std::u8string name = path.generic_u8string();
    return {name.begin(), name.end()};
}

fs::path utf8_path(const std::string& name) {
    fs::path path{std::u8string(name.begin(), name.end())};
    // Turns '/' into the backslash Windows prefers: "a/b" becomes a\b.
    return path.make_preferred();
}

temp_dir::temp_dir() {
    std::random_device seed;
    std::mt19937 generator(seed());
    for (int attempt = 0; attempt < 100; ++attempt) {
        const fs::path candidate =
            fs::temp_directory_path() / ("zel2rgb-test-" + std::to_string(generator() % 1000000));
        // False means that the name is taken already, and the next attempt draws another number;
        // any other failure throws. The directory is thus always one this object made, which
        // matters because the destructor deletes everything in it.
        if (fs::create_directory(candidate)) {
            path_ = candidate;
            return;
        }
    }
    throw std::runtime_error("cannot make a scratch directory");
}

namespace {

// For its times alone, a directory's too.
HANDLE open_for_times(const fs::path& path, DWORD access) {
    // Without FILE_FLAG_BACKUP_SEMANTICS CreateFileW does not open directories. Full sharing lets
    // the call succeed while others have the file open, as far as they share it too. The caller
    // closes the handle.
    const HANDLE file =
        CreateFileW(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        throw fs::filesystem_error(
            "cannot open for its times", path,
            std::error_code(static_cast<int>(GetLastError()), std::system_category()));
    }
    return file;
}

}  // namespace

fs::file_time_type modified_time(const fs::path& path) {
    const HANDLE file = open_for_times(path, FILE_READ_ATTRIBUTES);
    FILETIME written{};
    const bool read = GetFileTime(file, nullptr, nullptr, &written) != 0;
    // Fetched before CloseHandle, which may overwrite the last error.
    const DWORD error = GetLastError();
    CloseHandle(file);
    if (!read) {
        throw fs::filesystem_error(
            "cannot read its time", path,
            std::error_code(static_cast<int>(error), std::system_category()));
    }
    // FILETIME keeps the count of 100 ns ticks in two 32-bit halves: high 1 and low 2 make
    // 4294967298. The widening comes before the shift, which would not fit into 32 bits.
    const std::uint64_t ticks =
        (std::uint64_t{written.dwHighDateTime} << 32U) | written.dwLowDateTime;
    const std::chrono::sys_time<std::chrono::nanoseconds> since_1970{
        std::chrono::nanoseconds{file_time_of_windows_ticks(ticks)}};
    // The file clock may count from another epoch than the system clock, so the time goes through
    // from_sys instead of being taken over as a number.
    return std::chrono::time_point_cast<fs::file_time_type::duration>(
        fs::file_time_type::clock::from_sys(since_1970));
}

void set_modified_time(const fs::path& path, fs::file_time_type time) {
    const std::chrono::nanoseconds since_1970 =
        std::chrono::duration_cast<std::chrono::nanoseconds>(
            fs::file_time_type::clock::to_sys(time).time_since_epoch());
    // The way of modified_time backwards: file clock to system clock, to nanoseconds since 1970,
    // to Windows ticks.
    const std::uint64_t ticks = windows_ticks_of(since_1970.count());
    // Low half first, as the structure has it; the cast to DWORD keeps just the lower 32 bits.
    const FILETIME written{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32U)};
    const HANDLE file = open_for_times(path, FILE_WRITE_ATTRIBUTES);
    // The null pointers leave the times of creation and last access as they are.
    const bool set = SetFileTime(file, nullptr, nullptr, &written) != 0;
    const DWORD error = GetLastError();
    CloseHandle(file);
    if (!set) {
        throw fs::filesystem_error(
            "cannot set its time", path,
            std::error_code(static_cast<int>(error), std::system_category()));
    }
}

namespace {

// By the system's own calls with the \\?\ prefix: the runtime's directory reading stops at 260
// characters, and the tests make longer paths.
void remove_below(const std::wstring& dir) {
    // Goes depth first, because RemoveDirectoryW takes only empty directories. `dir` itself is
    // left to the caller. No failure is reported: what cannot be deleted stays, and the walk goes
    // on.
    WIN32_FIND_DATAW found;
    const HANDLE search = FindFirstFileW((dir + L"\\*").c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) return;
    do {
        const std::wstring name = found.cFileName;
        // Every listing may hold the directory itself and its parent; following them would recurse
        // without end or delete outside the tree.
        if (name == L"." || name == L"..") continue;
        const std::wstring path = dir + L"\\" + name;
        // DeleteFileW refuses a file marked read-only, so the attributes are reset first.
        SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);
        if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
            remove_below(path);
            RemoveDirectoryW(path.c_str());
        } else {
            DeleteFileW(path.c_str());
        }
    } while (FindNextFileW(search, &found));
    // Closed before the caller removes `dir`, which an open search would still keep in use.
    FindClose(search);
}

}  // namespace

void remove_tree(const fs::path& dir) {
    // Behind this prefix Windows takes the path literally: it must be absolute and use
    // backslashes, so C:/tmp/a becomes \\?\C:\tmp\a.
    const std::wstring root = L"\\\\?\\" + fs::absolute(dir).make_preferred().native();
    remove_below(root);
    RemoveDirectoryW(root.c_str());
}

namespace {

// As typed: no separator changed.
std::wstring wide_of(const std::string& utf8) {
    return fs::path{std::u8string(utf8.begin(), utf8.end())}.native();
}

// The quoting that the runtime's parser of the command line undoes: backslashes count only
// before a quote.
std::wstring quoted(const std::wstring& arg) {
    // An argument without blanks or quotes goes as it is, backslashes included. An empty one must
    // be quoted, or it would vanish from the command line.
    if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) return arg;
    std::wstring out = L"\"";
    std::size_t backslashes = 0;
    for (const wchar_t c : arg) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        // Backslashes are held back until the character behind them is known. Before a quote each
        // is doubled and one more escapes the quote: a\"b is written with three backslashes before
        // its quote. Before anything else they keep their number.
        out.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
        backslashes = 0;
        out += c;
    }
    out.append(backslashes * 2, L'\\');
    return out + L"\"";
}

// Reads the last error itself, so call it before anything else that may change that value.
[[noreturn]] void fail(const char* what) {
    throw std::runtime_error(std::string{what} + " failed: error " +
                             std::to_string(GetLastError()));
}

// Starts a program and returns its process handle and the read end of its output, both owned by
// the caller and given up through finish() or running_binary. A null `cwd` keeps the test's
// directory, a null `error_file` sends standard error into the same pipe. Throws when the program
// cannot be started.
started_run start(const std::string& binary, const std::vector<std::string>& args,
                  const std::string& program_name, const fs::path* cwd,
                  const fs::path& standard_input = {}, DWORD creation = 0,
                  DWORD* process_id = nullptr, HANDLE error_file = nullptr) {
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    // A file to read standard input from, inherited by the child alone.
    HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
    HANDLE input_file = INVALID_HANDLE_VALUE;
    if (!standard_input.empty()) {
        input_file =
            CreateFileW(fs::absolute(standard_input).c_str(), GENERIC_READ, FILE_SHARE_READ,
                        &inherit, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (input_file == INVALID_HANDLE_VALUE) fail("CreateFileW of standard input");
        input = input_file;
    }
    HANDLE read_end = nullptr;
    HANDLE write_end = nullptr;
    if (!CreatePipe(&read_end, &write_end, &inherit, 0)) fail("CreatePipe");
    // `inherit` made both ends inheritable; the child is to get the write end only.
    SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);

    // argv[0] is the first word of the command line, as the program's name was typed; its
    // characters are taken as they stand.
    std::wstring command_line = L"\"" + wide_of(program_name) + L"\"";
    // A name with a blank is quoted, or the program would see only its first word as argv[0];
    // others stay exactly as typed.
    if (program_name.find_first_of(" \t") == std::string::npos)
        command_line = wide_of(program_name);
    for (const std::string& arg : args) command_line += L" " + quoted(wide_of(arg));

    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = input;
    startup.hStdOutput = write_end;
    // Standard error with standard output, as a console shows them, unless a file takes it.
    startup.hStdError = error_file != nullptr ? error_file : write_end;
    PROCESS_INFORMATION process{};
    // Given separately from the command line, so this file is executed whatever argv[0] says.
    const std::wstring application = fs::absolute(utf8_path(binary)).native();
    const std::wstring directory = cwd != nullptr ? fs::absolute(*cwd).native() : L"";
    std::fflush(nullptr);
    // wine's server now and then refuses a start with ERROR_INTERNAL_ERROR when many tests start
    // programs at once; the same start a moment later goes through. Any other error is final.
    constexpr int start_attempts = 5;
    BOOL started = FALSE;
    // At most five tries with 100 ms between them, so a start that keeps failing costs 400 ms of
    // pauses. CreateProcessW may write to the command line, hence the writable buffer.
    for (int attempt = 0; attempt < start_attempts; ++attempt) {
        if (attempt > 0) Sleep(100);
        started = CreateProcessW(application.c_str(), command_line.data(), nullptr, nullptr, TRUE,
                                 creation, nullptr, cwd != nullptr ? directory.c_str() : nullptr,
                                 &startup, &process);
        if (started || GetLastError() != ERROR_INTERNAL_ERROR) break;
    }
    // The child has its own copy by now. If this one stayed open, the reader would never see the
    // end of the output.
    CloseHandle(write_end);
    if (input_file != INVALID_HANDLE_VALUE) CloseHandle(input_file);
    if (!started) {
        CloseHandle(read_end);
        fail("CreateProcessW");
    }
    CloseHandle(process.hThread);
    // The id also names the process group when the program was started in a new one;
    // send_console_break needs it.
    if (process_id != nullptr) *process_id = process.dwProcessId;
    return {reinterpret_cast<std::intptr_t>(process.hProcess),
            reinterpret_cast<std::intptr_t>(read_end)};
}

}  // namespace

started_run start_binary(const std::string& binary, const std::vector<std::string>& args,
                         const std::string& program_name) {
    // No directory is given, so the program runs in the test's current one.
    return start(binary, args, program_name, nullptr);
}

namespace {

// The console's bytes with each CR LF as "\n"; a bare "\n" fails the test when `checked`.
std::string lines_of(const std::string& bytes, bool checked) {
    std::string out;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // Drops a CR only right before an LF: "a\r\nb" becomes "a\nb", while a CR elsewhere stays.
        // A CR as the last byte stays too; wait_for_output converts the whole console again after
        // each read, so a pair split over two reads still comes out right.
        if (bytes[i] == '\r' && i + 1 < bytes.size() && bytes[i + 1] == '\n') continue;
        if (checked && bytes[i] == '\n' && (i == 0 || bytes[i - 1] != '\r'))
            ADD_FAILURE() << "a line end without CR at byte " << i;
        out += bytes[i];
    }
    return out;
}

run_result result_of(std::string console, HANDLE process) {
    DWORD code = 0;
    // The process must have ended before this call, as all callers see to; a running one would
    // give a placeholder code instead of its status.
    GetExitCodeProcess(process, &code);
    run_result result;
    // The 32-bit code turns signed: 0xFFFFFFFF becomes -1, the value of bad_input_status here.
    result.status = static_cast<int>(code);
    // Has to come before the next line, which moves the bytes away.
    result.out = lines_of(console, true);
    result.console = std::move(console);
    return result;
}

}  // namespace

run_result finish(const started_run& run) {
    const auto out = reinterpret_cast<HANDLE>(run.out);
    const auto process = reinterpret_cast<HANDLE>(run.process);
    std::string console;
    char buffer[4096];
    // Ends when the last write end is closed. Reading comes before the wait because a program
    // facing a full pipe would not end.
    for (DWORD n = 0; ReadFile(out, buffer, sizeof buffer, &n, nullptr) && n > 0;)
        console.append(buffer, n);
    CloseHandle(out);
    WaitForSingleObject(process, INFINITE);
    run_result result = result_of(std::move(console), process);
    CloseHandle(process);
    return result;
}

running_binary::running_binary(const std::string& binary, const std::vector<std::string>& args,
                               const run_options& options) {
    DWORD id = 0;
    // With a process group of its own, a Ctrl-Break reaches this program and not the test that
    // sends it.
    const started_run run = start(binary, args, options.program_name, &options.cwd,
                                  options.standard_input, CREATE_NEW_PROCESS_GROUP, &id);
    process_ = run.process;
    out_ = run.out;
    id_ = id;
    // Set once, at the start: all waits on this program share the same minute.
    deadline_ms_ = GetTickCount64() + 60'000;
}

running_binary::~running_binary() {
    const auto process = reinterpret_cast<HANDLE>(process_);
    // After finish() both members are -1, so nothing is ended or closed twice.
    if (process_ != -1) {
        TerminateProcess(process, 1);
        WaitForSingleObject(process, INFINITE);
        CloseHandle(process);
    }
    if (out_ != -1) CloseHandle(reinterpret_cast<HANDLE>(out_));
}

// What the pipe holds now, or a short pause when it holds nothing; false once it has ended.
bool running_binary::read_some() {
    const auto out = reinterpret_cast<HANDLE>(out_);
    DWORD available = 0;
    // Peeking does not block, whereas ReadFile on an empty pipe would, and the callers could not
    // check their deadline. The call fails once the program's end is closed and all bytes are
    // read.
    if (!PeekNamedPipe(out, nullptr, 0, nullptr, &available, nullptr)) return false;
    if (available == 0) {
        Sleep(5);
        return true;
    }
    char buffer[4096];
    DWORD n = 0;
    // Asks for no more than is there: with 10000 bytes waiting it takes 4096, and the next call
    // goes on from there.
    if (!ReadFile(out, buffer, std::min<DWORD>(available, sizeof buffer), &n, nullptr))
        return false;
    console_.append(buffer, n);
    return true;
}

bool running_binary::wait_for_output(const std::string& text) {
    // Unchecked, because the same bytes are converted again and again here; finish() reports a
    // bare line end once.
    while (lines_of(console_, false).find(text) == std::string::npos) {
        if (GetTickCount64() > deadline_ms_ || !read_some()) {
            ADD_FAILURE() << "no \"" << text << "\" in:\n" << lines_of(console_, false);
            return false;
        }
    }
    return true;
}

bool running_binary::send_console_break() const {
    // The id serves as that of the process group, which CREATE_NEW_PROCESS_GROUP made the same.
    return GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, id_) != 0;
}

run_result running_binary::finish() {
    const auto process = reinterpret_cast<HANDLE>(process_);
    while (read_some()) {
        if (GetTickCount64() > deadline_ms_) {
            ADD_FAILURE() << "still running a minute on; killed";
            TerminateProcess(process, 1);
            // Moves the deadline out of reach, so the failure is reported once while the loop
            // drains what the killed program left in the pipe.
            deadline_ms_ = ~std::uint64_t{0};
        }
    }
    WaitForSingleObject(process, INFINITE);
    run_result result = result_of(std::move(console_), process);
    CloseHandle(process);
    CloseHandle(reinterpret_cast<HANDLE>(out_));
    // Marks both handles as given up, for the destructor.
    process_ = out_ = -1;
    return result;
}

run_result run_binary(const std::string& binary, const std::vector<std::string>& args,
                      const run_options& options) {
    if (!options.errors_apart)
        return finish(
            start(binary, args, options.program_name, &options.cwd, options.standard_input));
    // Standard error to a file, read once the run has ended.
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    wchar_t folder[MAX_PATH + 1];
    wchar_t name[MAX_PATH + 1];
    // Passing 0 makes Windows pick a unique name and create the file at once, so no other run gets
    // the same one.
    if (GetTempPathW(MAX_PATH + 1, folder) == 0 || GetTempFileNameW(folder, L"zel", 0, name) == 0)
        fail("GetTempFileNameW");
    // Inheritable, so the child can write to it, and deleted by the system when the last handle is
    // closed, also if the test ends early.
    HANDLE error_file =
        CreateFileW(name, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                    &inherit, CREATE_ALWAYS, FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    if (error_file == INVALID_HANDLE_VALUE) fail("CreateFileW of standard error");
    run_result result = finish(start(binary, args, options.program_name, &options.cwd,
                                     options.standard_input, 0, nullptr, error_file));
    // The child wrote through the same file object, so the position stands behind its last byte.
    SetFilePointer(error_file, 0, nullptr, FILE_BEGIN);
    std::string bytes;
    char buffer[4096];
    for (DWORD n = 0; ReadFile(error_file, buffer, sizeof buffer, &n, nullptr) && n > 0;)
        bytes.append(buffer, n);
    CloseHandle(error_file);
    result.err = lines_of(bytes, true);
    return result;
}

std::string unprivileged_run_problem() {
    return "Windows has no 'nobody', and its access rules are ACLs: POSIX systems run this";
}

void set_environment(const char* name, const std::string& value) {
    // Changes the environment block that children inherit, since start passes none of its own. The
    // runtime's copy, which std::getenv reads, does not follow.
    SetEnvironmentVariableA(name, value.c_str());
}

void unset_environment(const char* name) {
    // A null value deletes the variable, while an empty string would not.
    SetEnvironmentVariableA(name, nullptr);
}

}  // namespace zel::test
