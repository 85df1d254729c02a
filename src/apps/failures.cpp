/*
 * Turns a failure value into the text and the exit status a run reports, both looked up in one
 * constant table indexed by the failure's numeric value. The failure_of overloads first map a
 * conversion's result, a gain file or a dark file onto a failure, the two file forms giving
 * nullopt where the file can be used. message_of then fills the row's format and status_of reads
 * its status. Nothing here prints or keeps state: texts are returned, and callers such as
 * read_frame_file write them out.
 */
#include "apps/failures.hpp"

#include <cstdio>

#include "apps/cli.hpp"
#include "core/flat_field.hpp"
#include "core/frame.hpp"

namespace zel {

namespace {

// What a message shows beside the name of the file.
enum class details {
    path,             // the name alone
    path_and_size,    // the name, the bytes it has and the bytes it needs
    path_and_reason,  // the name and why it cannot be used
    nothing,          // not even the name
};

struct failure_row {
    failure what;
    // Must agree with `shows`: one %s for path; %s, %llu and %zu for path_and_size; two %s for
    // path_and_reason; no conversion for nothing. A mismatch is undefined behaviour in snprintf.
    const char* format;
    details shows;
    std::size_t needs;  // for path_and_size
    int status;
};

// Row i belongs to the failure whose value is i, so a new failure takes the same place here as in
// the enumeration. frame_unopened shows the path alone, though a reason is known: read_frame_file
// and check_frame_files insert it just before the last character, which relies on that format
// ending in a line end.
constexpr failure_row failure_table[] = {
    {failure::frame_unopened, message::opening, details::path, 0, status_bad_input},
    {failure::frame_unreadable, message::unreadable, details::path_and_reason, 0, status_bad_input},
    {failure::frame_short, message::short_frame, details::path_and_size, raw_frame_bytes,
     status_bad_input},
    {failure::frame_is_picture, message::png_frame, details::path, 0, status_bad_input},
    {failure::gains_missing, message::flat_field_missing, details::path, 0, status_success},
    {failure::gains_short, message::short_flat_field, details::path_and_size, flat_field_bytes,
     status_bad_input},
    {failure::gains_unreadable, message::unreadable, details::path_and_reason, 0, status_bad_input},
    {failure::dark_wrong_size, message::wrong_size_dark, details::path_and_size, raw_frame_bytes,
     status_bad_input},
    {failure::dark_unreadable, message::unreadable, details::path_and_reason, 0, status_bad_input},
    {failure::output_not_picture, message::not_png_output, details::path, 0, status_failure},
    {failure::output_unavailable, message::output_unavailable, details::path, 0, status_failure},
    {failure::output_unwritable, message::writing, details::path_and_reason, 0, status_failure},
    {failure::png_write_struct, message::png_write_struct, details::nothing, 0, status_failure},
    {failure::png_info_struct, message::png_info_struct, details::nothing, 0, status_failure},
    {failure::out_of_memory, message::out_of_memory, details::nothing, 0, status_failure},
    {failure::frame_is_tiff, message::tiff_frame, details::path, 0, status_bad_input},
    {failure::frame_is_fits, message::fits_frame, details::path, 0, status_bad_input},
    {failure::output_not_tiff, message::not_tiff_output, details::path, 0, status_failure},
    {failure::output_not_fits, message::not_fits_output, details::path, 0, status_failure},
};

// Runs at compile time through the static_assert below. Two swapped rows, or one left out in the
// middle, put a failure at an index that is not its value, and the build stops.
constexpr bool table_in_order() {
    for (std::size_t i = 0; i < std::size(failure_table); ++i) {
        if (static_cast<std::size_t>(failure_table[i].what) != i) return false;
    }
    return true;
}
static_assert(table_in_order(), "a row for every failure, in the order of the enumeration");

// Indexes without a bounds check, so `what` must be an enumerator that has a row.
const failure_row& row_of(failure what) {
    return failure_table[static_cast<std::size_t>(what)];
}

template <typename... Arguments>
std::string formatted(const char* format, Arguments... arguments) {
    // The first call writes nothing and only measures: "Error opening %s for output" with "a.png"
    // gives 14 + 5 + 11 = 30. An encoding error gives a negative length, taken as an empty text.
    const int length = std::snprintf(nullptr, 0, format, arguments...);
    std::string text(length > 0 ? static_cast<std::size_t>(length) : 0, '\0');
    // The size passed counts the terminating NUL, 31 for a text of 30; it lands on the string's
    // own terminator, where writing a NUL is allowed.
    std::snprintf(text.data(), text.size() + 1, format, arguments...);
    return text;
}

}  // namespace

std::string message_of(failure what, std::string_view path, std::uint64_t bytes,
                       std::string_view reason) {
    const failure_row& row = row_of(what);
    // A string_view need not end in a NUL, which %s requires, hence the copy.
    const std::string name(path);
    switch (row.shows) {
        case details::path:
            return formatted(row.format, name.c_str());
        case details::path_and_size:
            // The cast makes the argument the type %llu expects, whatever std::uint64_t is on the
            // platform; `needs` is a std::size_t, as %zu expects.
            return formatted(row.format, name.c_str(), static_cast<unsigned long long>(bytes),
                             row.needs);
        case details::path_and_reason:
            return formatted(row.format, name.c_str(), std::string(reason).c_str());
        case details::nothing:
            break;
    }
    // Returned as it stands, not passed through snprintf, so a percent sign in such a text would
    // appear as written.
    return row.format;
}

std::string done_message(std::string_view input, std::string_view output) {
    return formatted(message::done, std::string(input).c_str(), std::string(output).c_str());
}

std::string up_to_date_message(std::string_view input, std::string_view output) {
    return formatted(message::up_to_date, std::string(input).c_str(), std::string(output).c_str());
}

// PNG leaves the switch for the general failure, whose message names PNG; the other formats have
// failures of their own.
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

int status_of(failure what) {
    return row_of(what).status;
}

// Both library failures become output_unwritable, whose message needs a reason from the caller.
// `none` shares the way out with out_of_memory only so that the switch covers it.
failure failure_of(conversion_failure failed) {
    switch (failed) {
        case conversion_failure::short_frame:
            return failure::frame_short;
        case conversion_failure::short_flat_field:
            return failure::gains_short;
        case conversion_failure::png_write_struct:
            return failure::png_write_struct;
        case conversion_failure::png_info_struct:
            return failure::png_info_struct;
        case conversion_failure::png_library:
        case conversion_failure::picture_library:
            return failure::output_unwritable;
        case conversion_failure::none:
        case conversion_failure::out_of_memory:
            break;
    }
    return failure::out_of_memory;
}

std::optional<failure> failure_of(const gain_file& gains) {
    switch (gains.status) {
        case gain_file::state::read:
            // A file that was read may still be too short for a flat field; its size then goes
            // into the message.
            if (holds_flat_field(gains.size)) return std::nullopt;
            return failure::gains_short;
        case gain_file::state::missing:
            return failure::gains_missing;
        case gain_file::state::unreadable:
            break;
    }
    return failure::gains_unreadable;
}

// No size check is needed here, unlike for gains: a wrong size is already a state of its own.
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
    // The conditional yields a temporary std::string that lives until the call returns, so the
    // string_view made from it stays valid. The size is passed for any failure and ignored by rows
    // that do not show it.
    return message_of(what, path, gains.size, has_reason ? reason_of(gains.fault) : "");
}

std::string message_of(failure what, std::string_view path, const dark_file& dark) {
    const bool has_reason = what == failure::dark_unreadable;
    return message_of(what, path, dark.size, has_reason ? reason_of(dark.fault) : "");
}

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
