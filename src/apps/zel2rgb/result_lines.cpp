/*
 * Turns a frame's outcome into one console line: result_line_of sends the message through line_of,
 * which escapes and ends it, then inserts the system's reason before that line end.
 */
#include "apps/zel2rgb/result_lines.hpp"

#include "core/error_text.hpp"

namespace zel {

std::string escaped(std::string_view text) {
    constexpr const char* hex_digits = "0123456789abcdef";
    std::string out;
    out.reserve(text.size());
    for (const char ch : text) {
        // Unsigned, because where char is signed the bytes of a UTF-8 name are negative and would
        // fall below 0x20.
        const auto byte = static_cast<unsigned char>(ch);
        if (byte >= 0x20 && byte != 0x7F) {
            out += ch;
        } else if (ch == '\n') {
            out += "\\n";
        } else if (ch == '\r') {
            out += "\\r";
        } else if (ch == '\t') {
            out += "\\t";
        } else {
            out += "\\x";
            out += hex_digits[byte >> 4U];
            out += hex_digits[byte & 0xFU];
        }
    }
    return out;
}

std::string line_of(std::string_view message) {
    // Takes off a single line end: "a\n\n" keeps its first one, shown as \n.
    if (message.ends_with('\n')) message.remove_suffix(1);
    return escaped(message) + '\n';
}

std::string result_line_of(const frame_outcome& outcome) {
    std::string text = line_of(outcome.message);
    const bool output_unopened =
        outcome.refused == failure::output_unavailable && outcome.error != 0;
    // line_of has left at least the line end, so size() - 1 cannot wrap.
    if (outcome.unopened || output_unopened)
        text.insert(text.size() - 1, ": " + error_text(outcome.error));
    return text;
}

}  // namespace zel
