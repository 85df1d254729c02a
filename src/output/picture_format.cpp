/*
 * Works out the date, program name and source names that go into a picture's header; the date
 * comes from the environment before the clock.
 */
#include "output/picture_format.hpp"

#include <charconv>
#include <chrono>
#include <cstdlib>

#include "zel_version.hpp"

namespace zel {

std::int64_t conversion_date() {
    if (const char* epoch = std::getenv("SOURCE_DATE_EPOCH"); epoch != nullptr && *epoch != '\0') {
        const std::string_view text = epoch;
        std::int64_t seconds = 0;
        const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), seconds);
        // The whole text must be a number from 0 up: "12x" stops before the end, "-5" parses but
        // is negative, and both fall through to the clock.
        if (error == std::errc{} && end == text.data() + text.size() && seconds >= 0) {
            return seconds;
        }
    }
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    return std::chrono::duration_cast<std::chrono::seconds>(now).count();
}

std::string software_name() {
    return std::string("zel2rgb ") + ZEL_VERSION_TEXT;
}

std::string sources_description(const picture_notes& notes) {
    const auto named = [](const std::string& name) { return name.empty() ? "none" : name; };
    return "gain file " + named(notes.flat_file) + ", dark file " + named(notes.dark_file);
}

}  // namespace zel
