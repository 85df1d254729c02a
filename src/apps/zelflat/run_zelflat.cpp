#include "apps/zelflat/run_zelflat.hpp"

#include <algorithm>
#include <cstdio>
#include <functional>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "apps/failures.hpp"
#include "apps/frame_rows.hpp"
#include "apps/option_table.hpp"
#include "apps/program_start.hpp"
#include "calibration/flat_calibration.hpp"
#include "calibration/gain_preview.hpp"
#include "core/error_text.hpp"
#include "core/fault.hpp"
#include "core/flat_field.hpp"
#include "core/frame.hpp"
#include "frame/paths.hpp"
#include "io/cpu_budget.hpp"
#include "io/dark_file.hpp"
#include "io/output_file.hpp"
#include "io/platform.hpp"
#include "io/read_file.hpp"
#include "output/png_writer.hpp"
#include "zel_version.hpp"

namespace zel {

namespace {

constexpr const char* banner = "KAV ZEL flat-field calibration tool v" ZEL_VERSION_TEXT "\n";
constexpr const char* usage =
    "Usage: ZELFLAT [--balance] [--dark <dark.raw>] [--preview <preview.png>] <zel_flat.raw> "
    "<flat.raw> [<flat.raw> ...]";

constexpr const char* channel_names[colour_count] = {"R", "G", "B"};

struct command {
    bool balance = false;
    std::optional<std::string> dark;
    std::optional<std::string> preview;
    std::string output;
    std::vector<std::string> frames;
};

// `zelflat flat*.raw` without an output name would name the first flat frame as the output: an
// existing file is replaced only when it is a gain file already.
bool may_replace(const std::string& path) {
    const path_status status = status_of(path);
    return !status.exists || (status.regular && status.size == flat_field_bytes);
}

// Likewise for the preview: a slip in the arguments must not turn a frame into a picture.
bool may_replace_preview(const std::string& path) {
    const path_status status = status_of(path);
    if (!status.exists) return true;
    if (!status.regular) return false;
    constexpr std::uint8_t png_signature[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    std::uint8_t start[sizeof png_signature] = {};
    const prefix_read read = read_prefix(path, start);
    return read.open_error == 0 && read.regular && read.bytes == sizeof start &&
           std::equal(start, start + sizeof start, png_signature);
}

// Whether two output names would write one file: the same file (device and inode), or the same
// name in the same directory for a file that does not exist yet (`x.raw` and `./x.raw`).
bool one_output(const std::string& a, const std::string& b) {
    if (a == b || same_file(a, b)) return true;
    const std::string_view name = base_name_of(a);
    if (name != base_name_of(b)) return false;
    const auto directory = [](const std::string& path, std::string_view base) {
        const std::string part = path.substr(0, path.size() - base.size());
        return part.empty() ? std::string{"."} : part;
    };
    return same_file(directory(a, name), directory(b, name));
}

// Reports a file that cannot be created; unlike the converter's, this message ends its line: a
// summary follows on success only.
bool opened(const output_file& file, const std::string& path) {
    if (file.is_open()) return true;
    print_error(message_of(failure::output_unavailable, path) + "\n");
    return false;
}

int report_writing(const std::string& path, std::string_view reason) {
    print_error(message_of(failure::output_unwritable, path, 0, reason));
    return status_of(failure::output_unwritable);
}

int report_writing(const std::string& path, int error) {
    return report_writing(path, error_text(error));
}

// The preview's own words where libpng could not start: its internal errors are the
// converter's.
int report_preview_failure(const png_result& png, const std::string& path) {
    if (png.failure == conversion_failure::out_of_memory) {
        std::fflush(stdout);
        std::fputs(message::out_of_memory, stderr);  // a text that takes no memory
        return status_of(failure::out_of_memory);
    }
    if (png.failure != conversion_failure::png_library)
        return report_writing(path, "libpng could not start");
    return png.error != 0 ? report_writing(path, png.error) : report_writing(path, png.reason);
}

// The gain file and, when asked for, the preview, each written in full to its temporary before
// either is committed. The gain file is committed first: a preview never shows gains that are not
// in place. A failed gain file leaves both files as they were; a preview that fails after it
// leaves the new gain file and the old preview.
int write_outputs(const command& cmd, const flat_field& gains, const gain_preview* preview) {
    output_file gain_file{cmd.output};
    if (!opened(gain_file, cmd.output)) return status_failure;
    std::optional<output_file> preview_file;
    if (preview != nullptr) {
        preview_file.emplace(*cmd.preview);
        if (!opened(*preview_file, *cmd.preview)) return status_failure;
    }
    if (const int error = write_bytes(gain_file.stream(), encode_flat_field(gains)); error != 0)
        return report_writing(cmd.output, error);
    if (preview_file) {
        const png_result png = write_rgb_png(
            preview_file->stream(), std::span<const std::uint8_t, rgb_rows_bytes>{preview->rows});
        if (png.failure != conversion_failure::none)
            return report_preview_failure(png, *cmd.preview);
    }
    if (const int error = gain_file.commit(); error != 0) return report_writing(cmd.output, error);
    if (preview_file) {
        stop_point(fault_point::stop_committing);
        if (const int error = preview_file->commit(); error != 0)
            return report_writing(*cmd.preview, error);
    }
    return status_success;
}

const char* plural(std::size_t count) {
    return count == 1 ? "" : "s";
}

void print_warnings(const flat_summary& summary) {
    const flat_warnings warnings = warnings_of(summary);
    if (warnings.too_bright) {
        std::printf("; WARNING: %.2f%% of samples clipped, the flat is too bright",
                    clipped_percent(summary));
    }
    if (const std::optional<std::uint32_t> k = warnings.too_dark_channel) {
        std::printf("; WARNING: %s level %.1f below %.0f, the flat is too dark", channel_names[*k],
                    summary.levels[*k], DARK_WARNING_LEVEL);
    }
}

// One line: what was made from what, the levels it was normalised to, and how far to trust it.
void print_summary(const command& cmd, const flat_summary& summary, const gain_preview* preview) {
    std::printf("%zu frame%s", summary.frames, plural(summary.frames));
    if (cmd.dark) std::printf(" less dark %s", cmd.dark->c_str());
    std::printf(" -> %s : ", cmd.output.c_str());
    const channel_levels& ref = summary.references;
    if (cmd.balance) {
        std::printf("reference G %.1f for all channels", ref[green]);
    } else {
        std::printf("reference R %.1f G %.1f B %.1f", ref[red], ref[green], ref[blue]);
    }
    std::printf(", gains %u..%u, %zu pixel%s at unity, %zu samples clipped (%.2f%%)",
                unsigned{summary.gain_min}, unsigned{summary.gain_max}, summary.unity_pixels,
                plural(summary.unity_pixels), summary.clipped_samples, clipped_percent(summary));
    if (preview != nullptr) {
        std::printf(", preview %s of factors %.3f..%.3f", cmd.preview->c_str(), preview->factor_min,
                    preview->factor_max);
    }
    print_warnings(summary);
    std::printf("\n");
}

int calibrate(const command& cmd) {
    if (cmd.frames.empty()) {
        print_error("ERROR no flat frames given for " + cmd.output + "\n");
        return status_usage;
    }
    if (!may_replace(cmd.output)) {
        print_error("ERROR " + cmd.output + " exists and is not a gain file\n");
        return status_failure;
    }
    // An earlier gain file given as a flat (`zelflat zel_flat.raw *.raw`, run twice), under its
    // own name or another.
    for (const std::string& frame : cmd.frames) {
        if (same_file(frame, cmd.output)) {
            print_error("ERROR " + frame + " is the output file\n");
            return status_failure;
        }
    }
    // The gain file would be written and then replaced by its own picture.
    if (cmd.preview && one_output(*cmd.preview, cmd.output)) {
        print_error("ERROR " + *cmd.preview + " is the output file\n");
        return status_failure;
    }
    if (cmd.preview && !may_replace_preview(*cmd.preview)) {
        print_error("ERROR " + *cmd.preview + " exists and is not a PNG file\n");
        return status_failure;
    }
    // The dark first, as the converter reads its gains: a bad one is refused before any frame.
    dark_file dark;
    if (cmd.dark) {
        dark = read_dark_file(*cmd.dark);
        if (const std::optional<failure> refused = failure_of(dark)) {
            print_error(message_of(*refused, *cmd.dark, dark));
            return status_of(*refused);
        }
    }
    if (!check_frame_files(cmd.frames)) return status_bad_input;
    frame_rows_from_files rows{cmd.frames};
    const std::optional<flat_calibration> result =
        calibrate_flat_field(cmd.frames.size(), std::ref(rows),
                             {.balance = cmd.balance,
                              .threads = usable_cpu_count(),
                              .dark = dark.memory ? std::span<const std::uint8_t>(dark.frame())
                                                  : std::span<const std::uint8_t>{}});
    if (!result) {
        rows.report();
        return status_bad_input;
    }

    std::optional<gain_preview> preview;
    if (cmd.preview) preview = preview_gains(result->gains);
    const gain_preview* shown = preview ? &*preview : nullptr;
    if (const int status = write_outputs(cmd, result->gains, shown); status != status_success)
        return status;
    print_summary(cmd, result->summary, shown);
    return status_success;
}

const std::string& help() {
    static const std::string text =
        help_text(std::string{usage} +
                      "\nMakes the gain file <zel_flat.raw> of the converter from frames of a flat "
                      "target.",
                  form::zelflat, "zelflat");
    return text;
}

// The command line after the program's name: the calibration, or the status it ends with.
int answer(int argc, char** argv) {
    const parsed_command parsed =
        parse_command(command_form::zelflat, {argv + 1, static_cast<std::size_t>(argc - 1)});
    if (const std::optional<int> status = answer_command_line(parsed, help().c_str(), usage))
        return *status;
    command cmd;
    for (const given_option& given : parsed.options) {
        if (given.id == option_id::balance) cmd.balance = true;
        if (given.id == option_id::dark) cmd.dark = given.value;
        if (given.id == option_id::preview) cmd.preview = given.value;
    }
    cmd.output = parsed.operands.front();
    cmd.frames.assign(parsed.operands.begin() + 1, parsed.operands.end());
    return calibrate(cmd);
}

}  // namespace

int run_zelflat(int argc, char** argv) {
    return run_program(argc, argv, {banner, nullptr, usage, option_place::anywhere},
                       [&]() -> std::optional<int> { return answer(argc, argv); });
}

}  // namespace zel
