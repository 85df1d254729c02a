#include "reliability_support.hpp"

#if !defined(_WIN32)
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include "core/flat_field.hpp"

namespace zel::test {

std::vector<std::uint8_t> frame_of_size(std::size_t size) {
    const std::vector<std::uint8_t> frame = random_frame(42);
    std::vector<std::uint8_t> bytes(size);
    for (std::size_t i = 0; i < size; ++i) bytes[i] = frame[i % frame.size()];
    return bytes;
}

std::vector<std::uint8_t> gain_file_of_size(std::uint16_t gain, std::size_t size) {
    std::vector<std::uint8_t> bytes(size);
    for (std::size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<std::uint8_t>(i % 2 == 0 ? gain & 0xFFU : gain >> 8U);
    }
    return bytes;
}

file_snapshot snapshot(const fs::path& dir) {
    file_snapshot files;
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
        const std::string name = utf8_of(fs::relative(entry.path(), dir));
        files[name] = entry.is_directory()      ? std::vector<std::uint8_t>{'/'}
                      : entry.is_regular_file() ? read_file(entry)
                                                : std::vector<std::uint8_t>{'|'};
    }
    return files;
}

std::string changes_between(const file_snapshot& before, const file_snapshot& after) {
    std::string changes;
    for (const auto& [name, bytes] : after) {
        const auto earlier = before.find(name);
        if (earlier == before.end()) {
            changes += "added " + name + "; ";
        } else if (earlier->second != bytes) {
            changes += "changed " + name + "; ";
        }
    }
    for (const auto& [name, bytes] : before) {
        if (!after.contains(name)) changes += "removed " + name + "; ";
    }
    return changes;
}

scoped_environment::scoped_environment(const char* name, const std::string& value) : name_(name) {
    set_environment(name, value);
}

scoped_environment::~scoped_environment() {
    unset_environment(name_);
}

#if !defined(_WIN32)
run_result run_controlled(const std::string& binary, const std::vector<std::string>& args,
                          const run_options& options, const controlled_run& control) {
    std::vector<std::string> words{options.program_name};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0) throw std::runtime_error("pipe failed");
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(pipe_fds[0]);
        ::dup2(pipe_fds[1], STDOUT_FILENO);
        if (::chdir(options.cwd.c_str()) != 0) ::_exit(126);
        constexpr uid_t nobody_id = 65534;
        if (options.as_unprivileged_user &&
            (::setgid(nobody_id) != 0 || ::setuid(nobody_id) != 0)) {
            ::_exit(126);
        }
        if (control.before_exec) control.before_exec();
        ::alarm(control.timeout_seconds);
        ::execv(binary.c_str(), argv.data());
        ::_exit(127);
    }
    ::close(pipe_fds[1]);
    int wait_status = 0;
    // The console of a run is short: it waits in the pipe while the run stops and goes on.
    while (::waitpid(pid, &wait_status, WUNTRACED) == pid && WIFSTOPPED(wait_status)) {
        if (control.on_stop) control.on_stop(pid);
        ::kill(pid, SIGCONT);
    }
    run_result result;
    char buffer[4096];
    for (ssize_t n; (n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;)
        result.out.append(buffer, std::size_t(n));
    ::close(pipe_fds[0]);
    result.status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : 128 + WTERMSIG(wait_status);
    return result;
}
#endif

void converter_fixture::put_gains(const std::vector<std::uint8_t>& bytes) const {
    fs::create_directories(dir / "bin");
    write_file(dir / "bin/zel_flat.raw", bytes);
}

void converter_fixture::open_to_nobody(bool writable) const {
    fs::permissions(dir.path(), writable ? fs::perms::all : fs::perms(0755));
    if (fs::exists(dir / "bin")) fs::permissions(dir / "bin", fs::perms(0755));
}

}  // namespace zel::test
