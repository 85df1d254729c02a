#include "support.hpp"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <png.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <random>

#include "core/frame.hpp"

namespace zel::test {

temp_dir::temp_dir() {
    std::string pattern = (fs::temp_directory_path() / "zel2rgb-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

temp_dir::~temp_dir() {
    std::error_code ignored;
    // Read-only directories made by a test must not keep their contents alive.
    for (const auto& entry : fs::recursive_directory_iterator(path_, ignored)) {
        if (entry.is_directory(ignored))
            fs::permissions(entry.path(), fs::perms::owner_all, fs::perm_options::add, ignored);
    }
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ignored);
    fs::remove_all(path_, ignored);
}

std::vector<std::uint8_t> read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_file(const fs::path& path, const std::vector<std::uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

std::vector<std::string> list_dir(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

namespace {

constexpr uid_t nobody_id = 65534;

bool drops_to_nobody(const run_options& options) {
    return options.as_unprivileged_user && ::geteuid() == 0;
}

// Tells the parent what failed through `error_fd` (closed on a successful exec) and ends.
[[noreturn]] void fail_child(int error_fd, const std::string& what) {
    const std::string text = what + ": " + std::strerror(errno);
    [[maybe_unused]] const ssize_t written = ::write(error_fd, text.data(), text.size());
    ::_exit(127);
}

// An empty `search_path` executes `binary`; else `options.program_name` is looked up in it.
[[noreturn]] void exec_child(const std::string& binary, const std::vector<std::string>& args,
                             const run_options& options, const controlled_run& control,
                             const std::string& search_path, int out_fd, int error_fd) {
    if (::dup2(out_fd, STDOUT_FILENO) < 0) fail_child(error_fd, "cannot redirect stdout");
    if (drops_to_nobody(options)) {
        if (::setgroups(0, nullptr) != 0 || ::setgid(nobody_id) != 0 || ::setuid(nobody_id) != 0)
            fail_child(error_fd, "cannot become 'nobody'");
    }
    if (::chdir(options.cwd.c_str()) != 0)
        fail_child(error_fd, "cannot enter " + options.cwd.string());
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(options.program_name.c_str()));
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    if (control.before_exec) control.before_exec();
    ::alarm(control.timeout_seconds);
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
    program_copy(const std::string& binary, const fs::path& dir)
        : path_(dir / (".run-" + fs::path(binary).filename().string())) {
        fs::copy_file(binary, path_, fs::copy_options::overwrite_existing);
        fs::permissions(path_, fs::perms(0755));
    }
    ~program_copy() {
        std::error_code ignored;
        fs::remove(path_, ignored);
    }
    program_copy(const program_copy&) = delete;
    program_copy& operator=(const program_copy&) = delete;
    std::string path() const { return path_.string(); }

  private:
    fs::path path_;
};

std::string read_all(int fd) {
    std::string text;
    char buffer[4096];
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) text.append(buffer, n);
    ::close(fd);
    return text;
}

run_result launch(const std::string& binary, const std::vector<std::string>& args,
                  const run_options& options, const controlled_run& control,
                  const std::string& search_path) {
    std::optional<program_copy> copy;
    if (drops_to_nobody(options)) copy.emplace(binary, options.cwd);
    const std::string executed = copy ? copy->path() : binary;

    int out_fds[2];
    int error_fds[2];
    if (::pipe2(out_fds, O_CLOEXEC) != 0 || ::pipe2(error_fds, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0)
        exec_child(executed, args, options, control, search_path, out_fds[1], error_fds[1]);
    ::close(out_fds[1]);
    ::close(error_fds[1]);
    run_result result;
    int wait_status = 0;
    if (control.on_stop) {
        // The console of a run is short: it waits in the pipe while the run stops and goes on.
        while (::waitpid(pid, &wait_status, WUNTRACED) == pid && WIFSTOPPED(wait_status)) {
            control.on_stop(pid);
            ::kill(pid, SIGCONT);
        }
        result.out = read_all(out_fds[0]);
    } else {
        result.out = read_all(out_fds[0]);
        ::waitpid(pid, &wait_status, 0);
    }
    const std::string exec_failure = read_all(error_fds[0]);
    result.status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : 128 + WTERMSIG(wait_status);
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
    return launch("", args, {cwd, name, false}, {}, search_path);
}

run_result run_converter_binary(const std::vector<std::string>& args, const run_options& options) {
    return run_binary(ZEL2RGB_BINARY, args, options);
}

run_result run_zelflat_binary(const std::vector<std::string>& args, const run_options& options) {
    return run_binary(ZELFLAT_BINARY, args, options);
}

std::string unprivileged_run_problem() {
    if (::geteuid() == 0) return "";
    // A user with a capability such as CAP_DAC_OVERRIDE reads a file its mode forbids.
    const temp_dir dir;
    const fs::path probe = dir / "probe";
    write_file(probe, {0});
    fs::permissions(probe, fs::perms::none);
    const int fd = ::open(probe.c_str(), O_RDONLY);
    if (fd < 0) return "";
    ::close(fd);
    return "this user reads files whose mode forbids it; needs root (to run as 'nobody') or a "
           "user bound by file permissions";
}

decoded_png decode_png(const std::vector<std::uint8_t>& bytes) {
    decoded_png png;
    // Walk the chunk list by hand: libpng's reader would hide which chunks were there.
    for (std::size_t at = 8; at + 8 <= bytes.size();) {
        const std::size_t length = (std::size_t{bytes[at]} << 24U) | (bytes[at + 1] << 16U) |
                                   (bytes[at + 2] << 8U) | bytes[at + 3];
        png.chunk_types.emplace_back(reinterpret_cast<const char*>(&bytes[at + 4]), 4);
        at += 12 + length;
    }

    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (png_image_begin_read_from_memory(&image, bytes.data(), bytes.size()) == 0) {
        ADD_FAILURE() << "libpng refused the file: " << image.message;
        return png;
    }
    png.width = image.width;
    png.height = image.height;
    png.colour_type = (image.format & PNG_FORMAT_FLAG_COLOR) != 0 ? 2 : 0;
    image.format = PNG_FORMAT_RGB;
    png.rgb.resize(PNG_IMAGE_SIZE(image));
    if (png_image_finish_read(&image, nullptr, png.rgb.data(), 0, nullptr) == 0) {
        ADD_FAILURE() << "libpng could not decode: " << image.message;
    }
    // The header's own fields, straight from IHDR.
    png.bit_depth = bytes.size() > 24 ? bytes[24] : 0;
    png.colour_type = bytes.size() > 25 ? bytes[25] : 0;
    png.interlace = bytes.size() > 28 ? bytes[28] : 0;
    return png;
}

std::vector<std::uint8_t> random_frame(std::uint32_t seed) {
    std::mt19937 generator(seed);
    std::vector<std::uint8_t> frame(raw_frame_bytes);
    for (auto& byte : frame) byte = static_cast<std::uint8_t>(generator() & 0xFFU);
    return frame;
}

}  // namespace zel::test
