/*
 * Turns a failure value into the text a program shows for it. The general message_of looks up the
 * failure's row in a constant table, and the row's `shows` decides which of path, size and reason
 * are handed to its printf format. Gain and dark files come in through failure_of, which turns a
 * file's status into a failure or nullopt; their message_of overloads then pass the file's size
 * and, where it was unreadable, its reason on to the general one. The table is indexed by the
 * failure's own value, so its order is checked at compile time.
 */
#include "frame/failures.hpp"

#include <cstdio>

#include "core/error_text.hpp"
#include "core/flat_field.hpp"
#include "core/frame.hpp"
#include "output/quantise.hpp"

namespace zel {

namespace {

// What a message shows beside the name of the file.
enum class details {
    path,             // the name alone
    path_and_size,    // the name, the bytes it has and the bytes it needs
    path_and_reason,  // the name and why it cannot be used
    nothing,          // not even the name
    size,             // the bytes it has and the bytes it needs, not the name
    shown_path,       // the name with its NUL bytes shown as \0
};

// `format` and `shows` must agree, because the format is read at run time: path_and_size passes a
// C string, an unsigned long long and a std::size_t, so its format needs %s, %llu and %zu in that
// order.
struct failure_row {
    failure what;
    const char* format;
    details shows;
    std::size_t needs;  // for path_and_size and size
};

constexpr failure_row failure_table[] = {
    {failure::none, "", details::nothing, 0},
    {failure::frame_unopened, message::opening, details::path, 0},
    {failure::frame_unreadable, message::unreadable, details::path_and_reason, 0},
    {failure::frame_short, message::short_frame, details::path_and_size, raw_frame_bytes},
    {failure::frame_is_picture, message::png_frame, details::path, 0},
    {failure::gains_short, message::short_flat_field, details::path_and_size, flat_field_bytes},
    {failure::gains_unreadable, message::unreadable, details::path_and_reason, 0},
    {failure::dark_wrong_size, message::wrong_size_dark, details::path_and_size, raw_frame_bytes},
    {failure::output_not_picture, message::not_png_output, details::path, 0},
    {failure::output_unavailable, message::output_unavailable, details::path, 0},
    {failure::output_unwritable, message::writing, details::path_and_reason, 0},
    {failure::png_write_struct, message::png_write_struct, details::nothing, 0},
    {failure::png_info_struct, message::png_info_struct, details::nothing, 0},
    {failure::out_of_memory, message::out_of_memory, details::nothing, 0},
    {failure::wrong_buffer_size, message::wrong_buffer_size, details::size, rgb_rows_bytes},
    {failure::unusable_name, message::unusable_name, details::shown_path, 0},
    {failure::frame_is_tiff, message::tiff_frame, details::path, 0},
    {failure::frame_is_fits, message::fits_frame, details::path, 0},
    {failure::output_not_tiff, message::not_tiff_output, details::path, 0},
    {failure::output_not_fits, message::not_fits_output, details::path, 0},
    {failure::gains_missing, message::flat_field_missing, details::path, 0},
    {failure::dark_unreadable, message::unreadable, details::path_and_reason, 0},
};

// Swapping the rows for values 1 and 2 would put value 2 at index 1 and return false here. Without
// this check such a swap would compile and give each of the two failures the other's message.
constexpr bool table_in_order() {
    if (std::size(failure_table) != failure_count) return false;
    for (std::size_t i = 0; i < std::size(failure_table); ++i) {
        if (static_cast<std::size_t>(failure_table[i].what) != i) return false;
    }
    return true;
}
static_assert(table_in_order(), "a row for every failure, in the order of the enumeration");

// Indexes without a range check, so `what` must be one of the enumerators.
const failure_row& row_of(failure what) {
    return failure_table[static_cast<std::size_t>(what)];
}

// The arguments go through C varargs, so callers pass pointers and integers, never a std::string
// itself.
template <typename... Arguments>
std::string formatted(const char* format, Arguments... arguments) {
    // The first pass only measures: "ERROR opening %s\n" with "a.raw" gives 14 + 5 + 1 = 20, the
    // terminating NUL not counted. A negative result, an encoding error, becomes an empty string.
    const int length = std::snprintf(nullptr, 0, format, arguments...);
    std::string text(length > 0 ? static_cast<std::size_t>(length) : 0, '\0');
    // The extra byte is the string's own terminator, which snprintf overwrites with another NUL.
    // With size() alone the last character would be cut off.
    std::snprintf(text.data(), text.size() + 1, format, arguments...);
    return text;
}

// The system would open a name up to its first NUL byte: shown, so that the text does not end
// there where it is passed as a C string.
std::string shown(std::string_view path) {
    std::string text;
    for (const char c : path) {
        if (c == '\0') {
            // Two characters, a backslash and a zero: a three-byte name with a NUL in the middle
            // comes out four characters long.
            text += "\\0";
        } else {
            text += c;
        }
    }
    return text;
}

}  // namespace

failure frame_is_picture_of(picture_format format) {
    switch (format) {
        case picture_format::tiff:
            return failure::frame_is_tiff;
        case picture_format::fits:
            return failure::frame_is_fits;
        case picture_format::png:
            break;
    }
    return failure::frame_is_picture;
}

failure output_not_picture_of(picture_format format) {
    switch (format) {
        case picture_format::tiff:
            return failure::output_not_tiff;
        case picture_format::fits:
            return failure::output_not_fits;
        case picture_format::png:
            break;
    }
    return failure::output_not_picture;
}

// Arguments that the row does not show are ignored, so callers may pass a size or a reason for any
// failure.
std::string message_of(failure what, std::string_view path, std::uint64_t bytes,
                       std::string_view reason) {
    const failure_row& row = row_of(what);
    // A string_view need not end in a NUL, which %s relies on, hence the copy.
    const std::string name(path);
    switch (row.shows) {
        case details::path:
            return formatted(row.format, name.c_str());
        case details::path_and_size:
            // std::uint64_t may be unsigned long on some platforms; the cast makes it match %llu
            // everywhere.
            return formatted(row.format, name.c_str(), static_cast<unsigned long long>(bytes),
                             row.needs);
        case details::path_and_reason:
            return formatted(row.format, name.c_str(), std::string(reason).c_str());
        case details::size:
            return formatted(row.format, static_cast<unsigned long long>(bytes), row.needs);
        case details::shown_path:
            return formatted(row.format, shown(path).c_str());
        case details::nothing:
            break;
    }
    // Returned as it stands, without going through printf.
    return row.format;
}

std::optional<failure> failure_of(const gain_file& gains) {
    switch (gains.status) {
        case gain_file::state::read:
            // A file that was read can still be too short for the gains, so the size decides here.
            if (holds_flat_field(gains.size)) return std::nullopt;
            return failure::gains_short;
        case gain_file::state::missing:
            return failure::gains_missing;
        case gain_file::state::unreadable:
            break;
    }
    return failure::gains_unreadable;
}

// Unlike the gains, a dark's size is already judged in its status, so none is compared here.
std::optional<failure> failure_of(const dark_file& dark) {
    switch (dark.status) {
        case dark_file::state::read:
            return std::nullopt;
        case dark_file::state::wrong_size:
            return failure::dark_wrong_size;
        case dark_file::state::unreadable:
            break;
    }
    return failure::dark_unreadable;
}

std::string message_of(failure what, std::string_view path, const gain_file& gains) {
    // Only an unreadable one has a reason; a missing one named by --flat is refused with its own.
    const bool has_reason = what == failure::gains_unreadable;
    // The temporary string behind the reason lives until the call returns, long enough for the
    // string_view parameter.
    return message_of(what, path, gains.size, has_reason ? reason_of(gains.fault) : "");
}

std::string message_of(failure what, std::string_view path, const dark_file& dark) {
    const bool has_reason = what == failure::dark_unreadable;
    return message_of(what, path, dark.size, has_reason ? reason_of(dark.fault) : "");
}

// The errno is consulted only when the kind does not itself name the cause.
std::string reason_of(const file_fault& fault) {
    switch (fault.what) {
        case file_fault::kind::not_regular:
            return message::not_regular;
        case file_fault::kind::kept_changing:
            return "changed while it was read";
        case file_fault::kind::none:
        case file_fault::kind::error:
            break;
    }
    return error_text(fault.error);
}

}  // namespace zel
