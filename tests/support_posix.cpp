// The POSIX side of the test support: scratch directories by mkdtemp, and programs run by fork and
// exec, or posix_spawn where runs must overlap.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "support.hpp"

extern char** environ;

namespace zel::test {

std::string utf8_of(const fs::path& path) {
    return path.string();
}

fs::path utf8_path(const std::string& name) {
    return name;
}

temp_dir::temp_dir() {
    std::string pattern = (fs::temp_directory_path() / "zel2rgb-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

void remove_tree(const fs::path& dir) {
    std::error_code ignored;
    // Read-only directories made by a test must not keep their contents alive.
    for (const auto& entry : fs::recursive_directory_iterator(dir, ignored)) {
        if (entry.is_directory(ignored))
            fs::permissions(entry.path(), fs::perms::owner_all, fs::perm_options::add, ignored);
    }
    fs::permissions(dir, fs::perms::owner_all, fs::perm_options::add, ignored);
    fs::remove_all(dir, ignored);
}

namespace {

constexpr uid_t nobody_id = 65534;

[[noreturn]] void exec_child(const std::string& binary, const std::vector<std::string>& args,
                             const run_options& options, int out_fd) {
    ::dup2(out_fd, STDOUT_FILENO);
    if (::chdir(options.cwd.c_str()) != 0) ::_exit(126);
    if (options.as_unprivileged_user && (::setgid(nobody_id) != 0 || ::setuid(nobody_id) != 0)) {
        ::_exit(126);
    }
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(options.program_name.c_str()));
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    ::execv(binary.c_str(), argv.data());
    ::_exit(127);
}

}  // namespace

run_result run_binary(const std::string& binary, const std::vector<std::string>& args,
                      const run_options& options) {
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0) throw std::runtime_error("pipe failed");
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(pipe_fds[0]);
        exec_child(binary, args, options, pipe_fds[1]);
    }
    ::close(pipe_fds[1]);
    run_result result;
    char buffer[4096];
    for (ssize_t n; (n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;)
        result.out.append(buffer, n);
    ::close(pipe_fds[0]);
    int wait_status = 0;
    ::waitpid(pid, &wait_status, 0);
    result.status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : 128 + WTERMSIG(wait_status);
    result.console = result.out;
    return result;
}

bool can_drop_privileges() {
    return ::geteuid() == 0;
}

const char* const no_unprivileged_runs = "needs root to run the program as 'nobody'";

// posix_spawn rather than the fork of run_binary, so that the runs overlap.
started_run start_binary(const std::string& binary, const std::vector<std::string>& args,
                         const std::string& program_name) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    std::vector<std::string> strings{program_name};
    strings.insert(strings.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& s : strings) argv.push_back(s.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (::posix_spawn(&pid, binary.c_str(), &actions, nullptr, argv.data(), environ) != 0)
        throw std::runtime_error("posix_spawn failed");
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    return {pid, fds[0]};
}

run_result finish(const started_run& run) {
    run_result result;
    const int out_fd = static_cast<int>(run.out);
    char buffer[4096];
    for (ssize_t n; (n = ::read(out_fd, buffer, sizeof buffer)) > 0;) result.out.append(buffer, n);
    ::close(out_fd);
    int wait_status = 0;
    ::waitpid(static_cast<pid_t>(run.process), &wait_status, 0);
    result.status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : 128 + WTERMSIG(wait_status);
    result.console = result.out;
    return result;
}

void set_environment(const char* name, const std::string& value) {
    ::setenv(name, value.c_str(), 1);
}

void unset_environment(const char* name) {
    ::unsetenv(name);
}

}  // namespace zel::test
