/*
 * Reads the gains and the dark into one calibration_set and publishes it through state.current, at
 * the start and again when a file's stamp differs. Each set is built outside the lock and then
 * swapped in as a shared pointer, so a worker holding the old one finishes its frame with a
 * matching pair. start() has to succeed before check() runs, which compares with its stamps and
 * falls back on its set.
 */
#include "apps/zel2rgb/watch_calibration.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <utility>

#include "apps/failures.hpp"
#include "apps/program_start.hpp"
#include "apps/zel2rgb/result_lines.hpp"

namespace zel {

namespace {

// A file without a version keeps the default stamp, so two looks at a missing file compare equal
// and its appearance counts as a replacement.
file_stamp stamp_of(const std::string& path) {
    file_stamp stamp;
    if (const std::optional<file_version> version = version_of(path)) {
        stamp.exists = true;
        stamp.version = *version;
    }
    return stamp;
}

// The refusal of a gain file as read, "" when frames may use it. `named`: given by --flat, where
// a missing file is refused too.
std::string gain_refusal(gain_file& gains, const std::string& shown, bool named) {
    std::optional<failure> refused = failure_of(gains);
    // Turned into another failure so that the next line, which lets a missing file pass, still
    // refuses a named one.
    if (refused == failure::gains_missing && named) refused = failure::gains_unreadable;
    if (!refused || refused == failure::gains_missing) return {};
    return message_of(*refused, shown, gains);
}

std::string dark_refusal(const dark_file& dark, const std::string& shown) {
    const std::optional<failure> refused = failure_of(dark);
    return refused ? message_of(*refused, shown, dark) : std::string{};
}

gain_file copy_of(const gain_file& gains) {
    gain_file copy;
    copy.status = gains.status;
    copy.fault = gains.fault;
    copy.file_size = gains.file_size;
    copy.modified = gains.modified;
    copy.size = gains.size;
    if (gains.memory) {
        // The buffer brings its own deleter, to match the new[] here.
        copy.memory = {new std::uint8_t[gains.size], [](std::uint8_t* m) { delete[] m; }};
        std::copy_n(gains.memory.get(), gains.size, copy.memory.get());
    }
    return copy;
}

}  // namespace

std::string calibration_files::start(watch_state& state) {
    auto made = std::make_shared<calibration_set>();
    if (settings_.dark_path) {
        // Stamped before it is read: a file replaced between the two steps then differs at the
        // next check and is read again. The other order could pair the new stamp with the old
        // bytes.
        dark_stamp_ = stamp_of(*settings_.dark_path);
        auto dark = std::make_shared<dark_file>(read_dark_file(*settings_.dark_path));
        if (std::string refusal = dark_refusal(*dark, escaped(*settings_.dark_path));
            !refusal.empty())
            return refusal;
        made->dark = std::move(dark);
    }
    gain_stamp_ = stamp_of(settings_.flat_field_path);
    made->gains = read_gain_file(settings_.flat_field_path);
    const std::string shown = escaped(settings_.flat_field_path);
    if (std::string refusal = gain_refusal(made->gains, shown, settings_.flat_named);
        !refusal.empty())
        return refusal;
    if (made->gains.status == gain_file::state::missing)
        print_error(formatted(message::flat_field_missing, shown) + "\n");
    if (settings_.dark_path)
        std::printf(message::dark_subtracted, escaped(*settings_.dark_path).c_str());
    const std::lock_guard lock(state.mutex);
    state.current = std::move(made);
    return {};
}

void calibration_files::check(watch_state& state) {
    const file_stamp gains_now = stamp_of(settings_.flat_field_path);
    const bool gains_replaced = gains_now != gain_stamp_;
    bool dark_replaced = false;
    file_stamp dark_now;
    if (settings_.dark_path) {
        dark_now = stamp_of(*settings_.dark_path);
        dark_replaced = dark_now != dark_stamp_;
    }
    if (!gains_replaced && !dark_replaced) return;
    // Kept even if the new file is refused below, so that the refusal is said once and not at
    // every check.
    gain_stamp_ = gains_now;
    dark_stamp_ = dark_now;
    std::shared_ptr<const calibration_set> before;
    {
        const std::lock_guard lock(state.mutex);
        before = state.current;
    }
    auto made = std::make_shared<calibration_set>();
    // Stays in place when the dark is unchanged or its new file is refused.
    made->dark = before->dark;
    try {
        if (dark_replaced) {
            auto dark = std::make_shared<dark_file>(read_dark_file(*settings_.dark_path));
            const std::string shown = escaped(*settings_.dark_path);
            if (std::string refusal = dark_refusal(*dark, shown); !refusal.empty()) {
                say_error(state, refusal);
            } else {
                made->dark = std::move(dark);
                say(state, "dark frame " + shown + " reloaded\n");
            }
        }
        const std::string shown = escaped(settings_.flat_field_path);
        // Read even when only the dark was replaced, since the new set needs gains of its own; the
        // messages below then stay silent.
        made->gains = read_gain_file(settings_.flat_field_path);
        // Passed as named, so that a gain file that disappears during the watch is refused and the
        // gains in use stay.
        std::string refusal = gain_refusal(made->gains, shown, true);
        if (!refusal.empty()) {
            if (gains_replaced) say_error(state, refusal);
            // The gains that were in use stay: copied, as a calibration is made whole.
            made->gains = copy_of(before->gains);
        } else {
            if (gains_replaced) say(state, "gains reloaded from " + shown + "\n");
        }
    } catch (const std::bad_alloc&) {
        say_error(state, message::out_of_memory);
        // state.current has not been touched yet, so the set in use simply goes on.
        return;
    }
    const std::lock_guard lock(state.mutex);
    state.current = std::move(made);
}

}  // namespace zel
