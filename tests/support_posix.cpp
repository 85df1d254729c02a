// The POSIX side of the test support: scratch directories by mkdtemp, and programs run by fork and
// exec, or posix_spawn where runs must overlap.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <thread>
#include <utility>

#include "support.hpp"

extern char** environ;

namespace zel::test {

// POSIX file names are plain bytes with '/' between directories already, so both conversions pass
// them through unchanged.
std::string utf8_of(const fs::path& path) {
    return path.string();
}

fs::path utf8_path(const std::string& name) {
    return name;
}

temp_dir::temp_dir() {
    // mkdtemp writes the name it chose over the six X's, so it needs this writable buffer, which
    // afterwards holds the real path. The directory is open to its owner alone, so a test that
    // runs a program as 'nobody' in it must widen its mode first.
    std::string pattern = (fs::temp_directory_path() / "zel2rgb-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

fs::file_time_type modified_time(const fs::path& path) {
    return fs::last_write_time(path);
}

void set_modified_time(const fs::path& path, fs::file_time_type time) {
    fs::last_write_time(path, time);
}

void remove_tree(const fs::path& dir) {
    std::error_code ignored;
    // Read-only directories made by a test must not keep their contents alive.
    for (const auto& entry : fs::recursive_directory_iterator(dir, ignored)) {
        // The iterator enters a directory only when it moves on, so the permissions added here
        // take effect before its contents are read.
        if (entry.is_directory(ignored))
            fs::permissions(entry.path(), fs::perms::owner_all, fs::perm_options::add, ignored);
    }
    fs::permissions(dir, fs::perms::owner_all, fs::perm_options::add, ignored);
    fs::remove_all(dir, ignored);
}

namespace {

// Used both as user id and as group id, without a lookup in the system's user list.
constexpr uid_t nobody_id = 65534;

// Only root can change its user. launch, running_binary and exec_child all ask here, so a copy of
// the program is made exactly when the child is going to drop its rights.
bool drops_to_nobody(const run_options& options) {
    return options.as_unprivileged_user && ::geteuid() == 0;
}

// Tells the parent what failed through `error_fd` (closed on a successful exec) and ends.
[[noreturn]] void fail_child(int error_fd, const std::string& what) {
    const std::string text = what + ": " + std::strerror(errno);
    // A bare write and _exit, not stdio and exit: the forked child must not flush buffers or run
    // exit handlers that belong to the parent. The result of the write is dropped, as there is
    // nowhere left to report it.
    [[maybe_unused]] const ssize_t written = ::write(error_fd, text.data(), text.size());
    ::_exit(127);
}

// An empty `search_path` executes `binary`; else `options.program_name` is looked up in it.
[[noreturn]] void exec_child(const std::string& binary, const std::vector<std::string>& args,
                             const run_options& options, const controlled_run& control,
                             const std::string& search_path, int out_fd, int error_fd,
                             int stderr_fd = -1) {
    // The pipe ends are close-on-exec, but the descriptors dup2 makes are not: the program starts
    // with its standard streams and without the originals.
    if (::dup2(out_fd, STDOUT_FILENO) < 0) fail_child(error_fd, "cannot redirect stdout");
    if (::dup2(stderr_fd >= 0 ? stderr_fd : out_fd, STDERR_FILENO) < 0)
        fail_child(error_fd, "cannot redirect stderr");
    if (drops_to_nobody(options)) {
        // The order matters: after setuid the process is no longer root, and setgroups and setgid
        // would be refused.
        if (::setgroups(0, nullptr) != 0 || ::setgid(nobody_id) != 0 || ::setuid(nobody_id) != 0)
            fail_child(error_fd, "cannot become 'nobody'");
    }
    if (!options.standard_input.empty()) {
        // Opened after the drop to 'nobody', so the file's permissions bind the child, and before
        // chdir, so a relative path counts from the test's own directory.
        const int in_fd = ::open(options.standard_input.c_str(), O_RDONLY);
        if (in_fd < 0 || ::dup2(in_fd, STDIN_FILENO) < 0)
            fail_child(error_fd, "cannot read " + options.standard_input.string());
        ::close(in_fd);
    }
    if (::chdir(options.cwd.c_str()) != 0)
        fail_child(error_fd, "cannot enter " + options.cwd.string());
    // The pointers refer to strings of the caller, which stay alive until exec replaces the
    // process. exec wants a null pointer at the end.
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(options.program_name.c_str()));
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    // Runs after every redirection and the change of directory, so it can still replace any of
    // them. The alarm is set behind it and survives exec: a program that hangs and leaves SIGALRM
    // at its default dies of it, which a run reports as 128 + 14 = 142.
    if (control.before_exec) control.before_exec();
    ::alarm(control.timeout_seconds);
    // PATH is changed in the child alone, before execvp searches it. Both exec calls return only
    // when they failed, hence the unconditional fail_child after each.
    if (!search_path.empty()) {
        ::setenv("PATH", search_path.c_str(), 1);
        ::execvp(options.program_name.c_str(), argv.data());
        fail_child(error_fd,
                   "cannot find " + options.program_name + " through PATH " + search_path);
    }
    ::execv(binary.c_str(), argv.data());
    fail_child(error_fd, "cannot execute " + binary);
}

// A copy of the program that 'nobody' can execute: the build tree may sit below a directory
// that only its owner can enter. Removed with the run.
class program_copy {
  public:
    // The copy of build/tool in `dir` is called .run-tool. One left over from an earlier run is
    // overwritten.
    program_copy(const std::string& binary, const fs::path& dir)
        : path_(dir / (".run-" + fs::path(binary).filename().string())) {
        fs::copy_file(binary, path_, fs::copy_options::overwrite_existing);
        fs::permissions(path_, fs::perms(0755));
    }
    // Takes an error code because a destructor must not throw; a copy that cannot be removed is
    // left behind.
    ~program_copy() {
        std::error_code ignored;
        fs::remove(path_, ignored);
    }
    // Not copyable: two owners of one path would both remove the file.
    program_copy(const program_copy&) = delete;
    program_copy& operator=(const program_copy&) = delete;
    std::string path() const { return path_.string(); }

  private:
    fs::path path_;
};

// Reads until every write end is closed, or until an error, and then closes `fd` itself. A caller
// whose descriptor belongs to a FILE must therefore pass a duplicate.
std::string read_all(int fd) {
    std::string text;
    char buffer[4096];
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) text.append(buffer, n);
    ::close(fd);
    return text;
}

// Runs one program from start to end. Two pipes lead back from the child: one carries its output,
// the other only the reason why it could not be started. The second is close-on-exec, so a
// successful exec closes it without a byte, and an empty text there means that the program did
// start.
run_result launch(const std::string& binary, const std::vector<std::string>& args,
                  const run_options& options, const controlled_run& control,
                  const std::string& search_path) {
    std::optional<program_copy> copy;
    // Lives until launch returns, by which time the child has been waited for, so the file is not
    // removed while it still runs.
    if (drops_to_nobody(options)) copy.emplace(binary, options.cwd);
    const std::string executed = copy ? copy->path() : binary;

    int out_fds[2];
    int error_fds[2];
    if (::pipe2(out_fds, O_CLOEXEC) != 0 || ::pipe2(error_fds, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    // Standard error kept apart goes to a file, read once the run has ended: no pipe of it can
    // hold the run while the test reads the other.
    FILE* stderr_file = options.errors_apart ? std::tmpfile() : nullptr;
    if (options.errors_apart && stderr_file == nullptr) throw std::runtime_error("tmpfile failed");
    // Written out before the fork, so that the child does not start with a copy of the test's
    // pending output.
    std::fflush(nullptr);
    // After the fork the parent closes its own write ends. While it held them, read_all would wait
    // forever for an end of the output.
    const pid_t pid = ::fork();
    if (pid == 0)
        exec_child(executed, args, options, control, search_path, out_fds[1], error_fds[1],
                   stderr_file != nullptr ? ::fileno(stderr_file) : -1);
    ::close(out_fds[1]);
    ::close(error_fds[1]);
    run_result result;
    int wait_status = 0;
    // WUNTRACED lets waitpid report a stop as well as the end. The loop leaves with the final
    // status in wait_status, so this branch needs no further wait.
    if (control.on_stop) {
        // The console of a run is short: it waits in the pipe while the run stops and goes on.
        while (::waitpid(pid, &wait_status, WUNTRACED) == pid && WIFSTOPPED(wait_status)) {
            control.on_stop(pid);
            ::kill(pid, SIGCONT);
        }
        result.out = read_all(out_fds[0]);
    } else {
        // Read first, then wait: a program that writes more than the pipe holds blocks until
        // someone reads, and waiting for it first would never return.
        result.out = read_all(out_fds[0]);
        ::waitpid(pid, &wait_status, 0);
    }
    if (stderr_file != nullptr) {
        ::lseek(::fileno(stderr_file), 0, SEEK_SET);
        // The child wrote through the same open file, so its offset stands at the end and is set
        // back first. read_all closes the duplicate; the original stays for fclose.
        result.err = read_all(::dup(::fileno(stderr_file)));
        std::fclose(stderr_file);
    }
    const std::string exec_failure = read_all(error_fds[0]);
    // As a shell counts: exit(3) gives 3, a death by SIGKILL (9) gives 128 + 9 = 137.
    result.status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : 128 + WTERMSIG(wait_status);
    result.console = result.out;
    if (!exec_failure.empty())
        ADD_FAILURE() << "the test could not start the program: " << exec_failure;
    return result;
}

}  // namespace

run_result run_binary(const std::string& binary, const std::vector<std::string>& args,
                      const run_options& options) {
    return launch(binary, args, options, {}, "");
}

run_result run_controlled(const std::string& binary, const std::vector<std::string>& args,
                          const run_options& options, const controlled_run& control) {
    return launch(binary, args, options, control, "");
}

run_result run_through_path(const std::string& name, const std::string& search_path,
                            const std::vector<std::string>& args, const fs::path& cwd) {
    // No binary is named, since exec_child looks `name` up instead. `search_path` must not be
    // empty, as an empty one means "execute the binary".
    return launch("", args, {cwd, name, false}, {}, search_path);
}

running_binary::running_binary(const std::string& binary, const std::vector<std::string>& args,
                               const run_options& options) {
    // As launch does: 'nobody' may not enter the build tree.
    std::string executed = binary;
    if (drops_to_nobody(options)) {
        // Kept in the member rather than in a program_copy, because the file has to outlast this
        // constructor; the destructor removes it.
        copy_ = (options.cwd / (".run-" + fs::path(binary).filename().string())).string();
        fs::copy_file(binary, copy_, fs::copy_options::overwrite_existing);
        fs::permissions(copy_, fs::perms(0755));
        executed = copy_;
    }
    int out_fds[2];
    int error_fds[2];
    if (::pipe2(out_fds, O_CLOEXEC) != 0 || ::pipe2(error_fds, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    if (options.errors_apart) {
        error_file_ = std::tmpfile();
        if (error_file_ == nullptr) throw std::runtime_error("tmpfile failed");
    }
    std::fflush(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
        // An ignored signal stays ignored across exec, so a test run started under nohup would
        // pass that on to the program. Only before_exec is given, so the time limit keeps its
        // default of 60 seconds and also bounds the waits on this program.
        const controlled_run control{[] {
            for (const int signal : {SIGHUP, SIGINT, SIGTERM}) std::signal(signal, SIG_DFL);
        }};
        exec_child(executed, args, options, control, "", out_fds[1], error_fds[1],
                   error_file_ != nullptr ? ::fileno(error_file_) : -1);
    }
    ::close(out_fds[1]);
    ::close(error_fds[1]);
    ::close(error_fds[0]);
    out_fd_ = out_fds[0];
}

// finish() reaps the killed child, closes the pipe and sets pid_ to -1. A run that the test
// finished itself is therefore neither killed nor waited for again.
running_binary::~running_binary() {
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        finish();
    }
    if (error_file_ != nullptr) std::fclose(error_file_);
    std::error_code ignored;
    if (!copy_.empty()) fs::remove(copy_, ignored);
}

// Asks every 5 ms without blocking, and at least once even when `patience` is zero. A child can be
// waited for only once, so its status is stored for finish().
bool running_binary::ends_within(std::chrono::milliseconds patience) {
    const auto until = std::chrono::steady_clock::now() + patience;
    while (!wait_status_) {
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            wait_status_ = status;
        } else if (std::chrono::steady_clock::now() >= until) {
            return false;
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    return true;
}

// A Linux call; the kernel rounds the size up to a whole page.
void running_binary::shrink_output_pipe() const {
    ::fcntl(out_fd_, F_SETPIPE_SZ, 4096);
}

// Searches everything read so far, so a text split over two reads is found, and one that came
// earlier is found at once without reading. Nothing is taken out of out_: finish() returns the
// whole output.
bool running_binary::wait_for_output(const std::string& text) {
    char buffer[4096];
    while (out_.find(text) == std::string::npos) {
        const ssize_t n = ::read(out_fd_, buffer, sizeof buffer);
        if (n <= 0) {
            // What it said instead, for the failure's message.
            std::fprintf(stderr, "waited for:\n%s\nthe program's output:\n%s\n", text.c_str(),
                         out_.c_str());
            return false;
        }
        out_.append(buffer, static_cast<std::size_t>(n));
    }
    return true;
}

void running_binary::send_signal(int signal) const {
    ::kill(pid_, signal);
}

void running_binary::close_output() {
    ::close(out_fd_);
    // Tells finish() that there is nothing left to read; its result then holds only what was read
    // before the closing.
    out_fd_ = -1;
}

run_result running_binary::finish() {
    run_result result;
    // Reads to the end before waiting, for the same reason as launch: a full pipe would keep the
    // program from ending.
    if (out_fd_ >= 0) out_ += read_all(out_fd_);
    out_fd_ = -1;
    int wait_status = wait_status_.value_or(0);
    // Skipped when ends_within already reaped the child; its stored status is used then.
    if (!wait_status_) ::waitpid(pid_, &wait_status, 0);
    pid_ = -1;
    result.out = std::move(out_);
    result.console = result.out;
    result.status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : 128 + WTERMSIG(wait_status);
    if (error_file_ != nullptr) {
        ::lseek(::fileno(error_file_), 0, SEEK_SET);
        result.err = read_all(::dup(::fileno(error_file_)));
        // Set to null with the closing, so the destructor does not close the file a second time.
        std::fclose(std::exchange(error_file_, nullptr));
    }
    return result;
}

std::string unprivileged_run_problem() {
    // Root can always become 'nobody' for the run, so nothing needs probing.
    if (::geteuid() == 0) return "";
    // A user with a capability such as CAP_DAC_OVERRIDE reads a file its mode forbids.
    const temp_dir dir;
    // Mode 000 forbids reading even to the owner. If the open succeeds all the same, permissions
    // do not bind this user and the tests would prove nothing.
    const fs::path probe = dir / "probe";
    write_file(probe, {0});
    fs::permissions(probe, fs::perms::none);
    const int fd = ::open(probe.c_str(), O_RDONLY);
    if (fd < 0) return "";
    ::close(fd);
    return "this user reads files whose mode forbids it; needs root (to run as 'nobody') or a "
           "user bound by file permissions";
}

// posix_spawn rather than the fork of run_binary, so that the runs overlap.
started_run start_binary(const std::string& binary, const std::vector<std::string>& args,
                         const std::string& program_name) {
    int fds[2];
    // Close-on-exec matters with overlapping runs: a child that inherited the write end of
    // another's pipe would hold it open, and reading the other's output would not end before both
    // had finished.
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    // Owns writable copies for argv. The pointers are taken only once all strings are in, since a
    // growing vector may move them.
    std::vector<std::string> strings{program_name};
    strings.insert(strings.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& s : strings) argv.push_back(s.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    // Returns an error number instead of setting errno. `environ` hands on what set_environment
    // changed in this process.
    if (::posix_spawn(&pid, binary.c_str(), &actions, nullptr, argv.data(), environ) != 0)
        throw std::runtime_error("posix_spawn failed");
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    // The caller now owns both the process and the descriptor and gives them up through finish().
    return {pid, fds[0]};
}

run_result finish(const started_run& run) {
    run_result result;
    const int out_fd = static_cast<int>(run.out);
    char buffer[4096];
    // Output first, then the wait. Other runs go on meanwhile; one that fills its pipe pauses
    // until its own turn to be read.
    for (ssize_t n; (n = ::read(out_fd, buffer, sizeof buffer)) > 0;) result.out.append(buffer, n);
    ::close(out_fd);
    int wait_status = 0;
    ::waitpid(static_cast<pid_t>(run.process), &wait_status, 0);
    result.status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : 128 + WTERMSIG(wait_status);
    result.console = result.out;
    return result;
}

// Replaces an existing value. An empty string leaves the variable set but empty, which is not the
// same as unset_environment.
void set_environment(const char* name, const std::string& value) {
    ::setenv(name, value.c_str(), 1);
}

void unset_environment(const char* name) {
    ::unsetenv(name);
}

}  // namespace zel::test
