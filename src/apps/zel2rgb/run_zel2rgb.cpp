#include "apps/zel2rgb/run_zel2rgb.hpp"

#include <cstdio>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "apps/cli.hpp"
#include "apps/paths.hpp"
#include "apps/zel2rgb/batch.hpp"
#include "apps/zel2rgb/batch_options.hpp"
#include "apps/zel2rgb/frame_file.hpp"
#include "apps/zel2rgb/watch.hpp"
#include "core/fault.hpp"
#include "core/frame.hpp"
#include "io/cpu_budget.hpp"
#include "io/platform.hpp"
#include "zel_version.hpp"

namespace zel {

namespace {

constexpr const char* banner = "KAV ZEL RAW to RGB conversion tool v" ZEL_VERSION_TEXT "\n";
constexpr const char* usage = "Usage: ZEL2RGB <filename.raw>";
// --help shows both forms.
constexpr const char* help =
    "Usage: ZEL2RGB <filename.raw>\n"
    "       ZEL2RGB --batch [--flat <zel_flat.raw>] [--dark <dark.raw>] [--depth 8|16] "
    "[--compression fast|fastest|small|default] [--format png|tiff|fits] [--jobs N] [--quiet] "
    "[--out <dir>] [--update] [-0] "
    "[--] <filename.raw>... | -\n"
    "       ZEL2RGB --watch <dir> [--flat <zel_flat.raw>] [--dark <dark.raw>] [--depth 8|16] "
    "[--compression fast|fastest|small|default] [--format png|tiff|fits] [--jobs N] [--quiet] "
    "[--out <dir>] [--match "
    "<glob>]";

int convert(const std::string& program_path, const std::string& input_path) {
    const frame_settings settings{
        find_flat_field(program_path, running_program_directory().value_or(""), names_nothing),
        nullptr, usable_cpu_count()};
    allocation_point(fault_point::frame);
    std::vector<std::uint8_t> frame(raw_frame_bytes);
    const frame_outcome outcome = convert_frame_file(input_path, frame, settings);
    std::fputs(outcome.note.c_str(), stdout);
    std::fputs(outcome.message.c_str(), stdout);
    return outcome.status;
}

}  // namespace

int run_converter(int argc, char** argv) {
    return run_program(argc, argv, {banner, help, usage, option_place::only_argument},
                       [&]() -> std::optional<int> {
                           if (argc < 2) return std::nullopt;
                           const std::string_view first = argv[1];
                           if (first == batch_option) return run_batch(argc, argv, help);
                           if (first == watch_option) return run_watch(argc, argv, help);
                           return convert(argv[0], argv[1]);
                       });
}

}  // namespace zel
