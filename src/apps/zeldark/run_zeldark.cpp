/*
 * Turns a command line into a master dark on disk and an exit status. The arguments are parsed
 * into a command, which passes a series of refusals before any frame is combined. The frames are
 * then read through a row reader, combined, and written to the output name. The summary line is
 * printed only once that file is in place, so a failed run ends with an error and no summary.
 */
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
#include "apps/option_table.hpp"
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

// The commit runs only after every byte was written without error, so a failed write is never put
// in place under the output name. Either step's error code ends in the same message and status.
int write_master(const std::string& path, const master_dark& dark) {
    output_file file{path};
    if (!file.is_open()) {
        print_error(message_of(failure::output_unavailable, path) + "\n");
        return status_of(failure::output_unavailable);
    }
    int error = write_bytes(file.stream(), dark.sites);
    if (error == 0) error = file.commit();
    if (error != 0) {
        print_error(message_of(failure::output_unwritable, path, 0, error_text(error)));
        return status_of(failure::output_unwritable);
    }
    return status_success;
}

int make_dark(const command& cmd) {
    // A single operand is taken as the output name, so `zeldark a.raw` ends here with a usage
    // status.
    if (cmd.frames.empty()) {
        print_error("ERROR no dark frames given for " + cmd.output + "\n");
        return status_usage;
    }
    // A master dark looks like any frame: `zeldark dark*.raw`, the output name forgotten, must
    // not replace the first dark frame.
    if (!cmd.replace && status_of(cmd.output).exists) {
        print_error("ERROR " + cmd.output + " exists; --replace replaces it\n");
        return status_failure;
    }
    // Checked even under --replace, which would otherwise let the result overwrite one of its own
    // inputs.
    for (const std::string& frame : cmd.frames) {
        if (same_file(frame, cmd.output)) {
            print_error("ERROR " + frame + " is the output file\n");
            return status_failure;
        }
    }
    if (!check_frame_files(cmd.frames)) return status_bad_input;
    frame_rows_from_files rows{cmd.frames};
    // The reader is passed by reference because report() below needs the state this very object
    // gathered while reading; a copy would keep it to itself.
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

const std::string& help() {
    // Static, so the pointer that answer() takes from it with c_str() stays valid after the call.
    static const std::string text = help_text(
        std::string{usage} + "\nMakes a master dark, each site's median over the dark frames.",
        form::zeldark, "zeldark");
    return text;
}

// The command line after the program's name: the master dark, or the status it ends with.
int answer(int argc, char** argv) {
    const parsed_command parsed =
        parse_command(command_form::zeldark, {argv + 1, static_cast<std::size_t>(argc - 1)});
    if (const std::optional<int> status = answer_command_line(parsed, help().c_str(), usage))
        return *status;
    command cmd;
    cmd.replace = parsed.wants(option_id::replace);
    // front() needs at least one operand, so a command line without any must have been answered
    // above. With `m.raw a.raw b.raw` the output is m.raw and the frames are a.raw and b.raw.
    cmd.output = parsed.operands.front();
    cmd.frames.assign(parsed.operands.begin() + 1, parsed.operands.end());
    return make_dark(cmd);
}

}  // namespace

int run_zeldark(int argc, char** argv) {
    return run_program(argc, argv, {banner, nullptr, usage, option_place::anywhere},
                       [&]() -> std::optional<int> { return answer(argc, argv); });
}

}  // namespace zel
