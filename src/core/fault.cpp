/*
 * Decides whether a named step fails now. The first check or arming reads the environment into one
 * process-wide record; later checks compare their point with it and count only matches. Arming
 * replaces the plan and restarts the count.
 */
#include "core/fault.hpp"

#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace zel {

namespace {

// Expanded from the same list as the enumerators, so a name's index equals its fault_point value,
// which fault_at compares.
constexpr std::string_view point_names[] = {
#define ZEL_FAULT_NAME(name) #name,
    ZEL_FAULT_POINTS(ZEL_FAULT_NAME)
#undef ZEL_FAULT_NAME
};
constexpr std::size_t point_count = std::size(point_names);

struct fault_plan {
    std::size_t point = point_count;  // none
    unsigned long occurrence = 1;
    bool and_later = false;
};

// A misspelt ZEL_FAULT would let a fault test pass without injecting anything: refuse it.
[[noreturn]] void bad_plan(const char* text) {
    std::fprintf(stderr, "ZEL_FAULT=%s: expected POINT, POINT:N or POINT:N+\n", text);
    std::abort();
}

fault_plan read_plan() {
    const char* text = std::getenv("ZEL_FAULT");
    if (text == nullptr || *text == '\0') return {};
    const std::string_view setting = text;
    const std::string_view name = setting.substr(0, setting.find(':'));
    fault_plan plan;
    for (std::size_t i = 0; i < point_count; ++i) {
        if (point_names[i] == name) plan.point = i;
    }
    if (plan.point == point_count) bad_plan(text);
    if (name.size() < setting.size()) {
        char* end = nullptr;
        plan.occurrence = std::strtoul(text + name.size() + 1, &end, 10);
        plan.and_later = *end == '+';
        // For write:3+ the terminator is looked for one past the plus. A bare write: parses as 0
        // and is refused, since counting starts at 1.
        if (*(end + (plan.and_later ? 1 : 0)) != '\0' || plan.occurrence == 0) bad_plan(text);
    }
    return plan;
}

// Atomic, so that a stage that checks from several threads still fails exactly once.
struct armed_fault {
    std::atomic<std::size_t> point;
    std::atomic<unsigned long> occurrence;
    std::atomic<bool> and_later;
    std::atomic<unsigned long> seen{0};
};

armed_fault& armed() {
    static armed_fault fault = [] {
        const fault_plan plan = read_plan();
        return armed_fault{plan.point, plan.occurrence, plan.and_later};
    }();
    return fault;
}

}  // namespace

void arm_fault(fault_point point, unsigned long occurrence) {
    armed_fault& fault = armed();
    // No fault_point equals point_count, so a check starting mid-update matches nothing; the real
    // point goes in last.
    fault.point = point_count;
    fault.seen = 0;
    fault.occurrence = occurrence;
    fault.and_later = false;
    fault.point = static_cast<std::size_t>(point);
}

bool fault_at(fault_point point) {
    armed_fault& fault = armed();
    if (static_cast<std::size_t>(point) != fault.point) return false;
    // Each matching call draws its own number, across threads too: write:3 fails call 3 alone,
    // write:3+ also call 4.
    const unsigned long seen = fault.seen.fetch_add(1) + 1;
    return seen == fault.occurrence || (fault.and_later && seen > fault.occurrence);
}

}  // namespace zel
