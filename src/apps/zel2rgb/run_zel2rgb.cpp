/*
 * Chooses what a command line runs. run_converter hands run_program the texts and a callback that
 * looks at the first argument: a mode option passes control to the batch or the watch, a misplaced
 * option ends in a usage error, and anything else is converted as a single frame by convert. The
 * chosen branch's status is the callback's result.
 */
#include "apps/zel2rgb/run_zel2rgb.hpp"

#include <cstdio>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "apps/option_table.hpp"
#include "apps/program_start.hpp"
#include "apps/zel2rgb/batch.hpp"
#include "apps/zel2rgb/batch_options.hpp"
#include "apps/zel2rgb/frame_report.hpp"
#include "apps/zel2rgb/watch.hpp"
#include "core/fault.hpp"
#include "core/frame.hpp"
#include "frame/paths.hpp"
#include "io/cpu_budget.hpp"
#include "io/platform.hpp"
#include "zel_version.hpp"

namespace zel {

namespace {

constexpr const char* banner = "KAV ZEL RAW to RGB conversion tool v" ZEL_VERSION_TEXT "\n";
constexpr const char* usage = "Usage: ZEL2RGB <filename.raw>";
// --help shows every form and every option of the table.
const std::string& help() {
    // Built on the first call and kept until the process ends, so the c_str() pointer that
    // run_converter shares with the modes stays valid.
    static const std::string text = help_text(
        "Usage: ZEL2RGB <filename.raw>\n"
        "       ZEL2RGB --batch [OPTION]... [--] <filename.raw>... | -\n"
        "       ZEL2RGB --watch <dir> [OPTION]...\n"
        "Converts a raw frame to <filename>_rgb.png beside it; --batch converts many,\n"
        "--watch each frame that arrives in <dir>.",
        form::batch | form::watch, "zel2rgb");
    return text;
}

int convert(const std::string& program_path, const std::string& input_path) {
    const frame_settings settings{
        find_flat_field(program_path, running_program_directory().value_or(""), names_nothing),
        nullptr, usable_cpu_count()};
    allocation_point(fault_point::frame);
    // Lent to convert_frame_file as its frame buffer, so it has to outlive that call. Running out
    // of memory here is not caught in convert: the exception leaves through the callback.
    std::vector<std::uint8_t> frame(raw_frame_bytes);
    const frame_outcome outcome = convert_frame_file(input_path, frame, settings);
    // The note is said before the message; an empty one prints nothing. fputs adds no line end, so
    // both appear exactly as worded.
    std::fputs(outcome.note.c_str(), stdout);
    std::fputs(outcome.message.c_str(), stdout);
    return outcome.status;
}

}  // namespace

int run_converter(int argc, char** argv) {
    const char* const help_shown = help().c_str();
    return run_program(argc, argv, {banner, help_shown, usage, option_place::only_argument},
                       [&]() -> std::optional<int> {
                           // Has to come before argv[1] is read: without arguments that is a null
                           // pointer, from which no string_view may be made.
                           if (argc < 2) return std::nullopt;
                           const std::string_view first = argv[1];
                           // A mode gets the whole command line, its own option still at index 1.
                           if (first == batch_option) return run_batch(argc, argv, help_shown);
                           if (first == watch_option) return run_watch(argc, argv, help_shown);
                           if (const std::string error = misplaced_option_error(first);
                               !error.empty()) {
                               print_error(error);
                               return status_usage;
                           }
                           return convert(argv[0], argv[1]);
                       });
}

}  // namespace zel
