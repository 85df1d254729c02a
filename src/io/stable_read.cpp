#include "io/stable_read.hpp"

#include "core/fault.hpp"
#include "core/flat_field.hpp"
#include "io/gain_file.hpp"

namespace zel {

namespace stable_read {

namespace {

constexpr int read_attempts = 3;

}  // namespace

// A rewrite in place that keeps the size can fall within one tick of the file's times, or
// between two of the writer's writes, and the times alone miss it; a second read that finds the
// same bytes tells that the first one did not catch the file half rewritten.
void read_stable(handle file, std::size_t capacity, calibration_file& into) {
    for (int attempt = 0; attempt < read_attempts; ++attempt) {
        file_state before, after;
        if (const int error = state_of(file, before)) {
            into.fault = {file_fault::kind::error, error};
            return;
        }
        if (!before.regular) {
            into.fault = {file_fault::kind::not_regular, 0};
            return;
        }
        if (!into.memory) into.memory = memory_for(capacity);
        if (const int error = read_from_start(file, into.memory.get(), capacity, into.size)) {
            into.fault = {file_fault::kind::error, error};
            return;
        }
        stop_point(fault_point::stop_reading_gains);
        const bool times_unchanged = held_within_one_tick();
        if (const int error = state_of(file, after)) {
            into.fault = {file_fault::kind::error, error};
            return;
        }
        if (!fault_at(fault_point::gains_seen_changing) && (times_unchanged || before == after) &&
            still_holds(file, into.memory.get(), into.size)) {
            into.status = calibration_file::state::read;
            into.file_size = after.size;
            into.modified = after.modified;
            return;
        }
    }
    into.fault = {file_fault::kind::kept_changing, 0};
}

}  // namespace stable_read

gain_file read_gain_file(const std::string& path) {
    allocation_point(fault_point::gains);
    return read_calibration_file(path, flat_field_bytes);
}

}  // namespace zel
