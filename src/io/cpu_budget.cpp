/*
 * Works out how many CPUs the process can use by taking the smaller of its affinity count and its
 * control groups' quota. The quota search parses the mount table and the process's group list into
 * a directory, then walks from that directory up to the mount point, reading a limit at each
 * level. Text that is absent or does not parse counts as no limit, so a failure leaves the
 * affinity count standing. The files are reached through a reader passed in, and nothing is kept
 * between calls.
 */
#include "io/cpu_budget.hpp"

#include <algorithm>
#include <charconv>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "io/platform.hpp"

namespace zel {

namespace {

// The whole text has to be one number once trailing newlines and spaces are gone: "100000\n" gives
// 100000, while "max", "12x" and an empty text give nullopt. A minus sign is accepted, so -1 comes
// through as a value.
std::optional<long long> number_of(std::string_view text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
    long long value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// A quota of -1 ends here as no limit. Otherwise the division rounds down and the clamp lifts zero
// to one: 150000 / 100000 gives 1, and so does 50000 / 100000. The upper bound keeps the cast
// within 32 bits.
std::optional<std::uint32_t> cpus_of(long long quota, long long period) {
    if (quota <= 0 || period <= 0) return std::nullopt;
    return static_cast<std::uint32_t>(std::clamp<long long>(quota / period, 1, 1 << 20));
}

std::optional<std::string> contents_of(const std::string& path) {
    std::ifstream file(path);
    if (!file) return std::nullopt;
    // Reads to the end of the stream without asking for a size, since files in /proc report a size
    // of zero.
    return std::string(std::istreambuf_iterator<char>(file), {});
}

// Two separators in a row give an empty field, but a separator at the end adds none.
std::vector<std::string> fields_of(const std::string& line, char separator) {
    std::vector<std::string> fields;
    std::stringstream stream(line);
    for (std::string field; std::getline(stream, field, separator);) fields.push_back(field);
    return fields;
}

// Where this process's group of one hierarchy lies on disk: its mount point joined with the
// group's path below the mount's root.
struct hierarchy {
    std::string mount_point;
    // The group that appears at mount_point; it is "/" when the whole hierarchy is mounted.
    std::string root;
    std::string group;  // from /proc/self/cgroup
};

bool lists(const std::string& comma_list, std::string_view item) {
    for (const std::string& entry : fields_of(comma_list, ',')) {
        if (entry == item) return true;
    }
    return false;
}

std::vector<std::string> lines_of(const std::string& text) {
    return fields_of(text, '\n');
}

// The cgroup v2 hierarchy (v2 = true) or the v1 one that holds the cpu controller, from the texts
// of /proc/self/mountinfo and /proc/self/cgroup.
std::optional<hierarchy> find_hierarchy(const std::string& mountinfo, const std::string& cgroups,
                                        bool v2) {
    std::optional<hierarchy> found;
    for (const std::string& line : lines_of(mountinfo)) {
        // The number of optional fields before the dash varies, so the fields after it can only be
        // indexed once the line is split there.
        const std::size_t dash = line.find(" - ");
        if (dash == std::string::npos) continue;
        const std::vector<std::string> head = fields_of(line.substr(0, dash), ' ');
        const std::vector<std::string> tail = fields_of(line.substr(dash + 3), ' ');
        if (head.size() < 5 || tail.size() < 3) continue;
        const bool matches =
            v2 ? tail[0] == "cgroup2" : tail[0] == "cgroup" && lists(tail[2], "cpu");
        // A later matching mount replaces an earlier one.
        if (matches) found = hierarchy{head[4], head[3], {}};
    }
    if (!found) return std::nullopt;
    for (const std::string& line : lines_of(cgroups)) {
        const std::size_t first = line.find(':');
        const std::size_t second = line.find(':', first + 1);
        if (first == std::string::npos || second == std::string::npos) continue;
        const std::string controllers = line.substr(first + 1, second - first - 1);
        // The v2 entry has an empty controller list, as in "0::/job"; a v1 entry names its
        // controllers, as in "4:cpu,cpuacct:/job".
        if (v2 ? controllers.empty() : lists(controllers, "cpu")) {
            found->group = line.substr(second + 1);
            return found;
        }
    }
    return std::nullopt;
}

// The tightest quota from the process's group up to the hierarchy's root: a parent's limit holds
// for its children too.
template <typename Read>
std::optional<std::uint32_t> tightest_quota(const hierarchy& h, const Read& read) {
    std::string below = h.group;
    // Only a whole path component of the root is stripped: /docker/4f2ab is not inside
    // /docker/4f2a.
    if (h.root != "/" && below.starts_with(h.root) &&
        (below.size() == h.root.size() || below[h.root.size()] == '/'))
        below = below.substr(h.root.size());
    std::optional<std::uint32_t> tightest;
    // The read comes before the exit test, so the mount point itself is also checked: "/a/b" is
    // followed by "/a" and then by the empty path.
    for (;;) {
        if (const std::optional<std::uint32_t> cpus = read(h.mount_point + below)) {
            tightest = tightest ? std::min(*tightest, *cpus) : *cpus;
        }
        if (below.empty() || below == "/") break;
        // A name without a slash (from a malformed /proc/self/cgroup) goes straight to the root.
        const std::size_t slash = below.rfind('/');
        below = slash == std::string::npos ? std::string{} : below.substr(0, slash);
    }
    return tightest;
}

// A zero from affinity_cpus falls back to the hardware count, which may itself be zero when
// unknown, hence the floor of 1.
std::uint32_t affinity_cpu_count() {
    if (const std::uint32_t cpus = affinity_cpus(); cpus > 0) return cpus;
    return std::max(1U, std::thread::hardware_concurrency());
}

}  // namespace

std::optional<std::uint32_t> cpus_of_cpu_max(std::string_view cpu_max) {
    const std::size_t space = cpu_max.find(' ');
    if (space == std::string_view::npos) return std::nullopt;
    const std::optional<long long> quota = number_of(cpu_max.substr(0, space));
    const std::optional<long long> period = number_of(cpu_max.substr(space + 1));
    if (!quota || !period) return std::nullopt;  // also "max": no limit
    return cpus_of(*quota, *period);
}

std::optional<std::uint32_t> cpus_of_cfs(std::string_view quota_us, std::string_view period_us) {
    const std::optional<long long> quota = number_of(quota_us);
    const std::optional<long long> period = number_of(period_us);
    if (!quota || !period) return std::nullopt;
    return cpus_of(*quota, *period);
}

// An unreadable file becomes an empty text, in which find_hierarchy finds nothing.
std::optional<std::uint32_t> cgroup_cpu_quota(const text_file_reader& read) {
    const std::string mountinfo = read("/proc/self/mountinfo").value_or("");
    const std::string cgroups = read("/proc/self/cgroup").value_or("");
    std::optional<std::uint32_t> quota;
    const auto keep_tighter = [&quota](std::optional<std::uint32_t> cpus) {
        if (cpus) quota = quota ? std::min(*quota, *cpus) : *cpus;
    };
    // Both versions can be mounted at once, so neither result ends the search and the tighter one
    // is kept.
    if (const std::optional<hierarchy> v2 = find_hierarchy(mountinfo, cgroups, true)) {
        keep_tighter(tightest_quota(*v2, [&read](const std::string& dir) {
            const std::optional<std::string> text = read(dir + "/cpu.max");
            return text ? cpus_of_cpu_max(*text) : std::nullopt;
        }));
    }
    if (const std::optional<hierarchy> v1 = find_hierarchy(mountinfo, cgroups, false)) {
        keep_tighter(tightest_quota(*v1, [&read](const std::string& dir) {
            const std::optional<std::string> quota_us = read(dir + "/cpu.cfs_quota_us");
            const std::optional<std::string> period_us = read(dir + "/cpu.cfs_period_us");
            // Both values are needed; a level lacking either sets no limit, and the walk goes on
            // to its parent.
            return quota_us && period_us ? cpus_of_cfs(*quota_us, *period_us) : std::nullopt;
        }));
    }
    return quota;
}

// With 8 CPUs in the mask, a quota of 2 gives 2 and a quota of 16 gives 8.
std::uint32_t cpu_budget(std::uint32_t affinity_cpus, std::optional<std::uint32_t> quota) {
    return std::max(1U, quota ? std::min(affinity_cpus, *quota) : affinity_cpus);
}

std::uint32_t usable_cpu_count() {
    return cpu_budget(affinity_cpu_count(), cgroup_cpu_quota(contents_of));
}

}  // namespace zel
