#include "apps/zel2rgb/frame_file.hpp"

#include <cerrno>
#include <cstdarg>
#include <cstdio>

#include "apps/cli.hpp"
#include "apps/paths.hpp"
#include "apps/pictures.hpp"
#include "convert/conversion.hpp"
#include "core/error_text.hpp"
#include "core/flat_field.hpp"
#include "core/frame.hpp"
#include "io/output_file.hpp"
#include "io/read_file.hpp"

namespace zel {

namespace {

std::string formatted(const char* format, ...) {
    std::va_list args;
    va_start(args, format);
    std::va_list again;
    va_copy(again, args);
    const int length = std::vsnprintf(nullptr, 0, format, args);
    va_end(args);
    std::string text(length > 0 ? static_cast<std::size_t>(length) : 0, '\0');
    std::vsnprintf(text.data(), text.size() + 1, format, again);
    va_end(again);
    return text;
}

struct frame_paths {
    const std::string& input;
    const std::string& flat_field;
    const std::string& output;
};

// Each failure of the conversion as the converter reports it.
frame_outcome outcome_of(const conversion_result& result, const frame_paths& paths,
                         std::size_t frame_bytes, const gain_file* gains, int result_error) {
    switch (result.failure) {
        case conversion_failure::none:
            return {formatted(message::done, paths.input.c_str(), paths.output.c_str()),
                    status_success};
        case conversion_failure::short_frame:
            return {
                formatted(message::short_frame, paths.input.c_str(), frame_bytes, raw_frame_bytes),
                status_bad_input};
        case conversion_failure::short_flat_field:
            return {formatted(message::short_flat_field, paths.flat_field.c_str(),
                              gains != nullptr ? gains->size : 0, flat_field_bytes),
                    status_bad_input};
        case conversion_failure::unusable_flat_field:
            return {formatted(message::unreadable, paths.flat_field.c_str(),
                              gains != nullptr ? gains->reason.c_str() : ""),
                    status_bad_input};
        case conversion_failure::out_of_memory:
            return {message::out_of_memory, status_failure, ENOMEM};
        case conversion_failure::output_unavailable:
            return {formatted(message::output_unavailable, paths.output.c_str()), status_failure,
                    result_error};
        case conversion_failure::png_write_struct:
            return {message::png_write_struct, status_failure};
        case conversion_failure::png_info_struct:
            return {message::png_info_struct, status_failure};
        case conversion_failure::png_library:
            return {formatted(message::writing, paths.output.c_str(), result.reason.c_str()),
                    status_failure};
    }
    return {message::out_of_memory, status_failure, ENOMEM};
}

// The frame file's bytes as read_frame_file takes them, with its messages as text.
struct frame_read {
    std::optional<std::size_t> bytes;
    std::string refusal;
    int open_error = 0;  // errno when the file could not be opened
};

frame_read read_frame(const std::string& input, std::span<std::uint8_t> frame_buffer,
                      bool follow_links) {
    // A name read from a list may hold a NUL, which the file system would take as its end: the
    // output's name, cut there, could be the name of some other file.
    if (input.find('\0') != std::string::npos)
        return {{}, formatted(message::opening, input.c_str()), EINVAL};
    const prefix_read read = read_prefix(input, frame_buffer, follow_links);
    if (read.open_error == ELOOP && !follow_links)
        return {{}, formatted(message::unreadable, input.c_str(), message::not_regular)};
    if (read.open_error != 0)
        return {{}, formatted(message::opening, input.c_str()), read.open_error};
    if (read.read_error != 0) {
        return {{},
                formatted(message::unreadable, input.c_str(), error_text(read.read_error).c_str())};
    }
    if (!read.regular && !read.directory) {
        return {{}, formatted(message::unreadable, input.c_str(), message::not_regular)};
    }
    // An earlier run's picture among the frames (`zel2rgb --batch *` run twice), whatever its size.
    if (begins_as_png(frame_buffer.first(read.bytes)))
        return {{}, formatted(message::png_frame, input.c_str())};
    return {read.bytes, {}};
}

}  // namespace

frame_outcome convert_frame_file(const std::string& input, std::span<std::uint8_t> frame_buffer,
                                 const std::string& flat_field_path, const gain_reader& gains,
                                 std::uint32_t threads, const conversion_options& options,
                                 const frame_place& place) {
    const frame_read frame = read_frame(input, frame_buffer, place.follow_links);
    if (!frame.bytes) {
        return {frame.refusal, status_bad_input, frame.open_error, frame.open_error != 0};
    }

    const std::string output_path = output_name_of(input, place.output_directory);
    const frame_paths paths{input, flat_field_path, output_path};
    // The output is created only once the gains have passed: the conversion asks for each when
    // its checks reach it.
    const gain_file* gains_read = nullptr;
    std::optional<output_file> output;
    bool output_refused = false;
    int output_error = 0;  // why the temporary could not be made: errno, as its constructor left it
    const conversion_steps steps{
        [&]() -> gain_answer {
            gains_read = &gains();
            switch (gains_read->status) {
                case gain_file::state::read:
                    return {gains_read->bytes()};
                case gain_file::state::missing:
                    return {};
                case gain_file::state::unreadable:
                    break;
            }
            return {std::nullopt, true};
        },
        [&]() -> std::FILE* {
            // A mistyped name or a frame called like an output must not be turned into a picture.
            if (!may_hold_picture(output_path)) {
                output_refused = true;
                return nullptr;
            }
            errno = 0;
            output.emplace(output_path);
            if (output->is_open()) return output->stream();
            output_error = errno;
            return nullptr;
        },
        threads,
        options,
    };
    const conversion_result result = convert_frame(frame_buffer.first(*frame.bytes), steps);
    if (output_refused)
        return {formatted(message::not_png_output, output_path.c_str()), status_failure};
    if (result.failure == conversion_failure::none) {
        if (const int error = output->commit(); error != 0) {
            return {formatted(message::writing, output_path.c_str(), error_text(error).c_str()),
                    status_failure, error};
        }
    }
    return outcome_of(result, paths, *frame.bytes, gains_read, output_error);
}

}  // namespace zel
