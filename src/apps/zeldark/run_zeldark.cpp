#include "apps/zeldark/run_zeldark.hpp"

#include <cstdio>
#include <cstring>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "apps/failures.hpp"
#include "apps/frame_rows.hpp"
#include "apps/program_start.hpp"
#include "calibration/master_dark.hpp"
#include "io/cpu_budget.hpp"
#include "io/output_file.hpp"
#include "io/platform.hpp"
#include "io/read_file.hpp"
#include "zel_version.hpp"

namespace zel {

namespace {

constexpr const char* banner = "KAV ZEL dark-frame calibration tool v" ZEL_VERSION_TEXT "\n";
constexpr const char* usage =
    "Usage: ZELDARK [--replace] <master_dark.raw> <dark.raw> [<dark.raw> ...]";

struct command {
    bool replace = false;
    std::string output;
    std::vector<std::string> frames;
};

const char* plural(std::size_t count) {
    return count == 1 ? "" : "s";
}

int write_master(const std::string& path, const master_dark& dark) {
    output_file file{path};
    if (!file.is_open()) {
        std::fputs(message_of(failure::output_unavailable, path).c_str(), stdout);
        std::printf("\n");
        return status_of(failure::output_unavailable);
    }
    int error = write_bytes(file.stream(), dark.sites);
    if (error == 0) error = file.commit();
    if (error != 0) {
        std::fputs(message_of(failure::output_unwritable, path, 0, error_text(error)).c_str(),
                   stdout);
        return status_of(failure::output_unwritable);
    }
    return status_success;
}

int make_dark(const command& cmd) {
    if (cmd.frames.empty()) {
        std::printf("ERROR no dark frames given for %s\n", cmd.output.c_str());
        return status_failure;
    }
    // A master dark looks like any frame: `zeldark dark*.raw`, the output name forgotten, must
    // not replace the first dark frame.
    if (!cmd.replace && status_of(cmd.output).exists) {
        std::printf("ERROR %s exists; --replace replaces it\n", cmd.output.c_str());
        return status_failure;
    }
    for (const std::string& frame : cmd.frames) {
        if (same_file(frame, cmd.output)) {
            std::printf("ERROR %s is the output file\n", frame.c_str());
            return status_failure;
        }
    }
    if (!check_frame_files(cmd.frames)) return status_bad_input;
    frame_rows_from_files rows{cmd.frames};
    const std::optional<master_dark> dark =
        make_master_dark(cmd.frames.size(), std::ref(rows), {.threads = usable_cpu_count()});
    if (!dark) {
        rows.report();
        return status_bad_input;
    }
    if (const int status = write_master(cmd.output, *dark); status != status_success) return status;
    const dark_summary& summary = dark->summary;
    std::printf("%zu frame%s -> %s : mean %.1f, max %u, %zu hot site%s (above %.1f)\n",
                summary.frames, plural(summary.frames), cmd.output.c_str(), summary.mean,
                unsigned{summary.max}, summary.hot_sites, plural(summary.hot_sites),
                summary.mean + HOT_SITE_LEVELS);
    return status_success;
}

// The command line after the program's name; nullopt for one that names no master dark.
std::optional<command> parse_command(int argc, char** argv) {
    command cmd;
    int next = 1;
    if (next < argc && std::string_view{argv[next]} == "--replace") {
        cmd.replace = true;
        ++next;
    }
    if (!take_output_and_frames(argc, argv, next, cmd.output, cmd.frames)) return std::nullopt;
    return cmd;
}

}  // namespace

int run_zeldark(int argc, char** argv) {
    return run_program(argc, argv, {banner, usage, usage, option_place::first_argument},
                       [&]() -> std::optional<int> {
                           const std::optional<command> cmd = parse_command(argc, argv);
                           return cmd ? std::optional{make_dark(*cmd)} : std::nullopt;
                       });
}

}  // namespace zel
