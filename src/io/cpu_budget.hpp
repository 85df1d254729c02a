// How many CPUs this process may keep busy: its affinity mask, cut by the CPU quota of its
// control group (cgroup v2 cpu.max, v1 cpu.cfs_quota_us / cpu.cfs_period_us). A quota of 1.5
// CPUs counts as 1: a second thread would only take turns with the first.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace zel {

// At least 1: cpu_budget of the affinity mask's CPUs and the control groups' quota, read from the
// files of /proc and of the cgroup mounts.
std::uint32_t usable_cpu_count();

// The text of the file at `path`, or nullopt when it cannot be read: the one way in which the
// parsers below see the system, so that tests and the fuzzer can hand them any texts.
using text_file_reader = std::function<std::optional<std::string>(const std::string& path)>;

// The tightest quota of the control groups this process is in, from /proc/self/mountinfo (where
// each hierarchy is mounted, and which of its groups is the mount's root), /proc/self/cgroup
// (the process's group in each) and the quota files of that group and of every parent up to the
// mount's root: a parent's limit holds for its children too. cgroup v2 and the v1 hierarchy with
// the cpu controller both count. nullopt for no limit anywhere.
std::optional<std::uint32_t> cgroup_cpu_quota(const text_file_reader& read);

// The CPUs of the affinity mask, cut by a quota where there is one; at least 1.
std::uint32_t cpu_budget(std::uint32_t affinity_cpus, std::optional<std::uint32_t> quota);

// The CPUs a quota allows, rounded down, at least 1; nullopt for no limit or text that is not a
// quota. cgroup v2: the content of cpu.max ("max 100000", "150000 100000").
std::optional<std::uint32_t> cpus_of_cpu_max(std::string_view cpu_max);
// cgroup v1: cpu.cfs_quota_us (-1: no limit) and cpu.cfs_period_us.
std::optional<std::uint32_t> cpus_of_cfs(std::string_view quota_us, std::string_view period_us);

}  // namespace zel
