#include "apps/program_start.hpp"

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string_view>

#include "io/console.hpp"
#include "io/process_limits.hpp"

namespace zel {

std::optional<int> help_or_version(int argc, char** argv, const char* help, option_place place) {
    if (argc != 2 || place != option_place::only_argument) return std::nullopt;
    const std::string_view option = argv[1];
    if (option == "-h" || option == "--help") {
        std::puts(help);
        return 0;
    }
    if (option == "--version") {
        std::fputs(licence_lines, stdout);
        return 0;
    }
    return std::nullopt;
}

std::optional<int> answer_command_line(const parsed_command& parsed, const char* help,
                                       const char* usage) {
    if (!parsed.error.empty()) {
        print_error(parsed.error);
        return status_usage;
    }
    if (parsed.wants(option_id::help)) {
        std::puts(help);
        return status_success;
    }
    if (parsed.wants(option_id::version)) {
        std::fputs(licence_lines, stdout);
        return status_success;
    }
    // "-" is no file a calibration can write.
    if (parsed.operands.empty() || parsed.operands.front() == "-") {
        print_error(std::string{usage} + "\n");
        return status_usage;
    }
    return std::nullopt;
}

std::string formatted(const char* format, const std::string& text) {
    const std::string_view whole = format;
    const std::size_t field = whole.find("%s");
    if (field == std::string_view::npos) return std::string{whole};
    return std::string{whole.substr(0, field)} + text + std::string{whole.substr(field + 2)};
}

void print_error(std::string_view text) {
    std::fflush(stdout);
    std::fwrite(text.data(), 1, text.size(), stderr);
    // Windows' C runtime buffers standard error when it is not a console.
    std::fflush(stderr);
}

namespace {

// Where memory is so short that libstdc++ could not set up its own reserve for exceptions at
// start-up, a failed allocation would end the process in std::terminate: the bad_alloc itself
// could not be allocated. Where even this block cannot be had, nothing can, and the run says so
// before it tries; where it can, so could that reserve (no run under any address-space limit ends
// otherwise). Held in a global, so that the compiler keeps the allocation.
constexpr std::size_t reserve_bytes = 16 * 1024;
std::atomic<void*> reserve{nullptr};

// Standard output was closed when the run started: it went to the null device, and a run that
// succeeded still ends as one whose console could not take its bytes.
bool output_was_closed = false;

// The single run's console is its own; the forms that take options say errors on standard error.
// A text that takes no memory.
void say_out_of_memory(option_place place) {
    if (place == option_place::anywhere) {
        print_error(message::out_of_memory);
    } else {
        std::printf(message::out_of_memory);
    }
}

}  // namespace

bool prepare_process() {
    fit_threads_to_limits();
    output_was_closed = reopen_closed_standard_descriptors();
#if defined(SIGXFSZ)
    std::signal(SIGXFSZ, SIG_IGN);
#endif
    reserve = std::malloc(reserve_bytes);
    return reserve != nullptr;
}

int run_program(int argc, char** argv, const program_start& start,
                const std::function<std::optional<int>()>& body) {
    const bool memory_for_run = prepare_process();
    std::puts(start.banner);
    if (!memory_for_run) {
        say_out_of_memory(start.place);
        return finish_process(status_failure);
    }
    if (const std::optional<int> status = help_or_version(argc, argv, start.help, start.place)) {
        return finish_process(*status);
    }
    try {
        const std::optional<int> status = body();
        if (!status) std::puts(start.usage);
        return finish_process(status.value_or(status_failure));
    } catch (const std::bad_alloc&) {
        say_out_of_memory(start.place);
        return finish_process(status_failure);
    }
}

int finish_process(int status) {
    const bool console_failed =
        std::fflush(stdout) != 0 || std::ferror(stdout) != 0 || output_was_closed;
    return console_failed && status == status_success ? status_failure : status;
}

}  // namespace zel
