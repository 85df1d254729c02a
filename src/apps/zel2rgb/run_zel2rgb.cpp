#include "apps/zel2rgb/run_zel2rgb.hpp"

#include <cstdio>
#include <cstring>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "apps/cli.hpp"
#include "apps/paths.hpp"
#include "convert/conversion.hpp"
#include "core/fault.hpp"
#include "core/flat_field.hpp"
#include "core/frame.hpp"
#include "io/cpu_budget.hpp"
#include "io/gain_file.hpp"
#include "io/output_file.hpp"
#include "io/platform.hpp"

namespace zel {

namespace {

constexpr const char* banner = "KAV ZEL RAW to RGB conversion tool v0.3b\n";
constexpr const char* usage = "Usage: ZEL2RGB <filename.raw>";

// The paths of one run, as the messages name them.
struct run_paths {
    std::string input;
    std::string flat_field;
    std::string output;
};

// Each failure of the conversion as this command line reports it.
int report(const conversion_result& result, const run_paths& paths, std::size_t frame_bytes,
           const gain_file* gains) {
    switch (result.failure) {
        case conversion_failure::none:
            std::printf(message::done, paths.input.c_str(), paths.output.c_str());
            return status_success;
        case conversion_failure::short_frame:
            print_short_frame(paths.input, frame_bytes);
            return status_bad_input;
        case conversion_failure::short_flat_field:
            std::printf(message::short_flat_field, paths.flat_field.c_str(),
                        gains != nullptr ? gains->size : 0, flat_field_bytes);
            return status_bad_input;
        case conversion_failure::unusable_flat_field:
            std::printf(message::unreadable, paths.flat_field.c_str(),
                        gains != nullptr ? gains->reason.c_str() : "");
            return status_bad_input;
        case conversion_failure::out_of_memory:
            std::printf(message::out_of_memory);
            return status_failure;
        case conversion_failure::output_unavailable:
            std::printf(message::output_unavailable, paths.output.c_str());
            return status_failure;
        case conversion_failure::png_write_struct:
            std::printf(message::png_write_struct);
            return status_failure;
        case conversion_failure::png_info_struct:
            std::printf(message::png_info_struct);
            return status_failure;
        case conversion_failure::png_library:
            std::printf(message::writing, paths.output.c_str(), result.reason.c_str());
            return status_failure;
    }
    return status_failure;
}

int convert(const std::string& program_path, const std::string& input_path) {
    const run_paths paths{
        input_path,
        find_flat_field(program_path, running_program_directory().value_or(""), names_nothing),
        output_name_of(input_path)};
    allocation_point(fault_point::frame);
    std::vector<std::uint8_t> frame(raw_frame_bytes);
    const std::optional<std::size_t> frame_bytes = read_frame_file(paths.input, frame);
    if (!frame_bytes) return status_bad_input;

    // The gain file is read only once the frame has passed, the output created only once the
    // gains have: the conversion asks for each when its checks reach it.
    std::optional<gain_file> gains;
    std::optional<output_file> output;
    const conversion_steps steps{
        [&]() -> gain_answer {
            gains.emplace(read_gain_file(paths.flat_field));
            switch (gains->status) {
                case gain_file::state::read:
                    return {gains->bytes()};
                case gain_file::state::missing:
                    std::printf(message::flat_field_missing, paths.flat_field.c_str());
                    return {};
                case gain_file::state::unreadable:
                    break;
            }
            return {std::nullopt, true};
        },
        [&]() -> std::FILE* {
            output.emplace(paths.output);
            return output->is_open() ? output->stream() : nullptr;
        },
        usable_cpu_count(),
    };
    const conversion_result result = convert_frame({frame.data(), *frame_bytes}, steps);
    const gain_file* const gains_read = gains ? &*gains : nullptr;
    if (result.failure != conversion_failure::none) {
        return report(result, paths, *frame_bytes, gains_read);
    }
    if (const int error = output->commit(); error != 0) {
        std::printf(message::writing, paths.output.c_str(), std::strerror(error));
        return status_failure;
    }
    return report(result, paths, *frame_bytes, gains_read);
}

}  // namespace

int run_converter(int argc, char** argv) {
    const bool memory_for_run = prepare_process();
    std::puts(banner);
    if (!memory_for_run) {
        std::printf(message::out_of_memory);
        return finish_process(status_failure);
    }
    if (argc < 2) {
        std::puts(usage);
        return finish_process(status_failure);
    }
    if (const std::optional<int> status =
            help_or_version(argc, argv, usage, option_place::only_argument)) {
        return finish_process(*status);
    }
    try {
        return finish_process(convert(argv[0], argv[1]));
    } catch (const std::bad_alloc&) {
        std::printf(message::out_of_memory);
        return finish_process(status_failure);
    }
}

}  // namespace zel
