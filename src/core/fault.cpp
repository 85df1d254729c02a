/*
 * Turns the ZEL_FAULT setting into a small table of armed points and tells each checked step
 * whether it must fail now. The first check or arming reads the environment, parses it whole and
 * fills the table; from then on fault_at only compares and counts. The table is shared by the
 * process's threads, so its fields are atomic. arm_fault replaces whatever the environment armed.
 */
#include "core/fault.hpp"

#include <array>
#include <atomic>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <system_error>

namespace zel {

namespace {

// Expanded from the same list as fault_point, so a name's index here equals its enumerator's
// value; the casts between the two rely on it.
constexpr std::string_view point_names[] = {
#define ZEL_FAULT_NAME(name) #name,
    ZEL_FAULT_POINTS(ZEL_FAULT_NAME)
#undef ZEL_FAULT_NAME
};
constexpr std::size_t point_count = std::size(point_names);

// A misspelt ZEL_FAULT would let a fault test pass without injecting anything: refuse it.
[[noreturn]] void bad_setting(const char* text) {
    std::fprintf(stderr,
                 "ZEL_FAULT=%s: expected POINT, POINT:N or POINT:N+, several separated by commas\n",
                 text);
    std::abort();
}

std::optional<fault_plan> parse_one(std::string_view entry) {
    const std::string_view name = entry.substr(0, entry.find(':'));
    std::size_t point = point_count;
    for (std::size_t i = 0; i < point_count; ++i) {
        if (point_names[i] == name) point = i;
    }
    if (point == point_count) return std::nullopt;
    fault_plan plan{static_cast<fault_point>(point)};
    // No colon: the plan keeps its default, the first occurrence only.
    if (name.size() == entry.size()) return plan;
    std::string_view count = entry.substr(name.size() + 1);
    plan.and_later = count.ends_with('+');
    if (plan.and_later) count.remove_suffix(1);
    const auto [end, error] =
        std::from_chars(count.data(), count.data() + count.size(), plan.occurrence);
    // from_chars stops at the first non-digit, so the end must be checked too: "write:3+" loses
    // its plus and gives 3, while "write:3x" and "write:" are refused.
    if (count.empty() || error != std::errc{} || end != count.data() + count.size() ||
        plan.occurrence == 0)
        return std::nullopt;
    return plan;
}

// An armed point; atomic, so that a stage that checks from several threads still fails exactly
// once.
struct armed_point {
    std::atomic<std::size_t> point{point_count};  // point_count: none
    std::atomic<unsigned long> occurrence{1};
    std::atomic<bool> and_later{false};
    std::atomic<unsigned long> seen{0};
};

// The points ZEL_FAULT arms; the process aborts on a misspelt setting.
struct armed_faults {
    explicit armed_faults(const char* text) {
        if (text == nullptr || *text == '\0') return;
        const std::optional<fault_plans> plans = parse_fault_setting(text);
        if (!plans) bad_setting(text);
        for (std::size_t i = 0; i < plans->count; ++i) {
            const fault_plan& plan = plans->plans[i];
            points[i].occurrence = plan.occurrence;
            points[i].and_later = plan.and_later;
            points[i].point = static_cast<std::size_t>(plan.point);
        }
    }
    std::array<armed_point, max_armed_faults> points;
};

// Built once, on first use; later changes to the environment have no effect.
armed_faults& armed() {
    static armed_faults faults(std::getenv("ZEL_FAULT"));
    return faults;
}

}  // namespace

std::optional<fault_plans> parse_fault_setting(std::string_view setting) {
    fault_plans plans;
    for (;;) {
        const std::size_t comma = setting.find(',');
        const std::optional<fault_plan> plan = parse_one(setting.substr(0, comma));
        // A trailing comma leaves an empty last entry, which matches no name and is refused here.
        if (!plan || plans.count == max_armed_faults) return std::nullopt;
        plans.plans[plans.count++] = *plan;
        if (comma == std::string_view::npos) return plans;
        setting.remove_prefix(comma + 1);
    }
}

void arm_fault(fault_point point, unsigned long occurrence) {
    for (armed_point& armed_one : armed().points) armed_one.point = point_count;
    armed_point& fault = armed().points[0];
    fault.seen = 0;
    fault.occurrence = occurrence;
    fault.and_later = false;
    // Stored last, so that a thread which sees the point armed also sees its new count.
    fault.point = static_cast<std::size_t>(point);
}

bool fault_at(fault_point point) {
    bool hit = false;
    for (armed_point& fault : armed().points) {
        if (static_cast<std::size_t>(point) != fault.point) continue;
        // Each call draws its own number, so just one thread can match the occurrence. The loop
        // goes on after a hit because a point may be armed twice: with "write:1,write:3" both
        // entries must count every write.
        const unsigned long seen = fault.seen.fetch_add(1) + 1;
        hit = hit || seen == fault.occurrence || (fault.and_later && seen > fault.occurrence);
    }
    return hit;
}

}  // namespace zel
