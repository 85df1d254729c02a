// How many CPUs this process may keep busy: its affinity mask, cut by the CPU quota of its
// control group (cgroup v2 cpu.max, v1 cpu.cfs_quota_us / cpu.cfs_period_us). A quota of 1.5
// CPUs counts as 1: a second thread would only take turns with the first.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace zel {

// At least 1.
std::uint32_t usable_cpu_count();

// The CPUs a quota allows, rounded down, at least 1; nullopt for no limit or text that is not a
// quota. cgroup v2: the content of cpu.max ("max 100000", "150000 100000").
std::optional<std::uint32_t> cpus_of_cpu_max(std::string_view cpu_max);
// cgroup v1: cpu.cfs_quota_us (-1: no limit) and cpu.cfs_period_us.
std::optional<std::uint32_t> cpus_of_cfs(std::string_view quota_us, std::string_view period_us);

}  // namespace zel
