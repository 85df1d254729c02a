// The CPUs a run may use: quotas as the kernel writes them, and the affinity mask.
#include <gtest/gtest.h>

#if defined(_WIN32)
#include <windows.h>

#include <bit>
#else
#include <sched.h>
#endif

#include <map>
#include <string>

#include "io/cpu_budget.hpp"

namespace zel {
namespace {

// Checks CPU counting in three layers, from text to the live process. Quota strings are first
// parsed on their own, then found through made-up mountinfo, cgroup and limit files that a
// map-backed reader serves in place of the real filesystem, so the quota results don't depend on
// the host. A table then combines mask sizes with quotas, and a last test, written once per
// platform, narrows the real affinity mask, counts, and puts the saved mask back before judging
// the result.
TEST(CpuBudget, ReadsQuotasRoundedDownToWholeCpus) {
    struct quota_case {
        const char* cpu_max;
        std::optional<std::uint32_t> cpus;
    };
    // The first number is the CPU time allowed per period given by the second, so 150000 over
    // 100000 is 1.5 and rounds down to 1. A positive quota below one period, such as 50000, still
    // yields 1, because a run needs a CPU. The word max, a zero quota and text that does not parse
    // all mean that no limit is known, which is distinct from a limit of 0.
    const quota_case cases[] = {
        {"max 100000\n", std::nullopt}, {"100000 100000\n", 1U},    {"150000 100000\n", 1U},
        {"50000 100000\n", 1U},         {"400000 100000", 4U},      {"", std::nullopt},
        {"garbage", std::nullopt},      {"0 100000", std::nullopt},
    };
    for (const quota_case& c : cases) EXPECT_EQ(cpus_of_cpu_max(c.cpu_max), c.cpus) << c.cpu_max;
    // The v1 files hold quota and period apart, and -1 stands for no limit. The rounding matches
    // v2: 2.5 becomes 2, and 0.2 is raised to 1.
    EXPECT_EQ(cpus_of_cfs("-1\n", "100000\n"), std::nullopt);
    EXPECT_EQ(cpus_of_cfs("250000\n", "100000\n"), 2U);
    EXPECT_EQ(cpus_of_cfs("20000\n", "100000\n"), 1U);
}

// The files of one system as the kernel shows them, by path.
using system_files = std::map<std::string, std::string>;

// The returned reader refers to the map without copying it, so the map must outlive the reader. A
// temporary map is good until the end of the full expression that creates it.
text_file_reader reader_of(const system_files& files) {
    // A path not in the map yields nullopt, as for a file that can't be read, while an entry with
    // empty text would yield an empty string.
    return [&files](const std::string& path) -> std::optional<std::string> {
        const auto file = files.find(path);
        if (file == files.end()) return std::nullopt;
        return file->second;
    };
}

// mountinfo lines: ID PARENT MAJOR:MINOR ROOT MOUNT-POINT OPTIONS [TAGS] - TYPE SOURCE SUPER.
const std::string v2_mount =
    "35 24 0:30 / /sys/fs/cgroup rw,nosuid,nodev,noexec,relatime shared:9 - cgroup2 cgroup2 "
    "rw,nsdelegate,memory_recursiveprot\n";
// An ordinary disk mount, which the search has to pass over. Both mount strings must stay above
// the table of shapes, which copies them during its own initialisation.
const std::string root_mount = "24 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n";

struct quota_shape {
    const char* label;
    system_files files;
    // In CPUs after rounding; nullopt when no limit is found.
    std::optional<std::uint32_t> quota;
};

// Where several limits apply, the smallest wins at whatever level it sits: 6, 2.5 and 8 CPUs give
// 2. Levels without a limit file don't end the climb, as the Slurm case shows by leaving some out.
// With a mount root of /docker/4f2a, the group /docker/4f2a/worker is looked up as /worker under
// the mount point, but /docker/4f2ab keeps its full path because the match must end at a slash.
// The memory mount in the v1 case carries a quota of 1 CPU, so picking the wrong controller would
// give 1 instead of 4.
const quota_shape quota_shapes[] = {
    {"no control groups mounted",
     {{"/proc/self/mountinfo", root_mount}, {"/proc/self/cgroup", "0::/\n"}},
     std::nullopt},
    {"cgroup v2, the limit on the process's own group",
     {{"/proc/self/mountinfo", root_mount + v2_mount},
      {"/proc/self/cgroup", "0::/job/task\n"},
      {"/sys/fs/cgroup/job/task/cpu.max", "200000 100000\n"}},
     2U},
    {"cgroup v2, no limit: max",
     {{"/proc/self/mountinfo", v2_mount},
      {"/proc/self/cgroup", "0::/job/task\n"},
      {"/sys/fs/cgroup/job/task/cpu.max", "max 100000\n"},
      {"/sys/fs/cgroup/job/cpu.max", "max 100000\n"}},
     std::nullopt},
    // A Slurm or systemd slice: the job's limit sits on a parent of the step's group.
    {"nested group, the limit on a parent",
     {{"/proc/self/mountinfo", v2_mount},
      {"/proc/self/cgroup", "0::/system.slice/slurmstepd.scope/job_7/step_0/user/task_0\n"},
      {"/sys/fs/cgroup/system.slice/slurmstepd.scope/job_7/step_0/user/task_0/cpu.max",
       "max 100000\n"},
      {"/sys/fs/cgroup/system.slice/slurmstepd.scope/job_7/step_0/user/cpu.max", "max 100000\n"},
      {"/sys/fs/cgroup/system.slice/slurmstepd.scope/job_7/cpu.max", "300000 100000\n"},
      {"/sys/fs/cgroup/system.slice/cpu.max", "max 100000\n"}},
     3U},
    {"nested groups, the tighter of two limits below the parent's",
     {{"/proc/self/mountinfo", v2_mount},
      {"/proc/self/cgroup", "0::/a/b/c\n"},
      {"/sys/fs/cgroup/a/b/c/cpu.max", "600000 100000\n"},
      {"/sys/fs/cgroup/a/b/cpu.max", "250000 100000\n"},
      {"/sys/fs/cgroup/a/cpu.max", "800000 100000\n"}},
     2U},
    // Both once walked for ever: the parent of a name without a slash was the name itself.
    {"a group without a leading slash",
     {{"/proc/self/mountinfo", v2_mount},
      {"/proc/self/cgroup", "0::task\n"},
      {"/sys/fs/cgroup/cpu.max", "200000 100000\n"}},
     2U},
    {"a group beside the mount's root, its name longer",
     {{"/proc/self/mountinfo",
       "40 35 0:30 /docker/4f2a /sys/fs/cgroup ro,nosuid,nodev,noexec,relatime - cgroup2 "
       "cgroup rw\n"},
      {"/proc/self/cgroup", "0::/docker/4f2ab\n"},
      {"/sys/fs/cgroup/docker/4f2ab/cpu.max", "300000 100000\n"}},
     3U},
    // A container: its own group is the mount's root, and /proc/self/cgroup shows the host's path.
    {"mount root other than /",
     {{"/proc/self/mountinfo",
       "40 35 0:30 /docker/4f2a /sys/fs/cgroup ro,nosuid,nodev,noexec,relatime - cgroup2 "
       "cgroup rw\n"},
      {"/proc/self/cgroup", "0::/docker/4f2a/worker\n"},
      {"/sys/fs/cgroup/worker/cpu.max", "max 100000\n"},
      {"/sys/fs/cgroup/cpu.max", "150000 100000\n"},
      // Where mount point and root taken the other way round would look.
      {"/docker/4f2a/docker/4f2a/worker/cpu.max", "900000 100000\n"},
      {"/docker/4f2a/cpu.max", "900000 100000\n"}},
     1U},
    {"cgroup v1, cpu and cpuacct on one mount",
     {{"/proc/self/mountinfo",
       root_mount +
           "31 25 0:27 / /sys/fs/cgroup/cpu,cpuacct rw,nosuid,nodev,noexec,relatime shared:11 "
           "- cgroup cgroup rw,cpu,cpuacct\n"
           "32 25 0:28 / /sys/fs/cgroup/memory rw,nosuid - cgroup cgroup rw,memory\n"},
      {"/proc/self/cgroup",
       "12:memory:/user.slice\n4:cpu,cpuacct:/user.slice/build.service\n1:name=systemd:/\n"},
      {"/sys/fs/cgroup/cpu,cpuacct/user.slice/build.service/cpu.cfs_quota_us", "-1\n"},
      {"/sys/fs/cgroup/cpu,cpuacct/user.slice/build.service/cpu.cfs_period_us", "100000\n"},
      {"/sys/fs/cgroup/cpu,cpuacct/user.slice/cpu.cfs_quota_us", "400000\n"},
      {"/sys/fs/cgroup/cpu,cpuacct/user.slice/cpu.cfs_period_us", "100000\n"},
      {"/sys/fs/cgroup/memory/user.slice/cpu.cfs_quota_us", "100000\n"},
      {"/sys/fs/cgroup/memory/user.slice/cpu.cfs_period_us", "100000\n"}},
     4U},
    {"cgroup v1 and v2 side by side: the tighter",
     {{"/proc/self/mountinfo",
       v2_mount + "31 25 0:27 / /sys/fs/cgroup/cpu rw - cgroup cgroup rw,cpuacct,cpu\n"},
      {"/proc/self/cgroup", "3:cpuacct,cpu:/g\n0::/h\n"},
      {"/sys/fs/cgroup/h/cpu.max", "500000 100000\n"},
      {"/sys/fs/cgroup/cpu/g/cpu.cfs_quota_us", "300000\n"},
      {"/sys/fs/cgroup/cpu/g/cpu.cfs_period_us", "100000\n"}},
     3U},
    {"the group's files unreadable: no limit known",
     {{"/proc/self/mountinfo", v2_mount}, {"/proc/self/cgroup", "0::/job\n"}},
     std::nullopt},
};

TEST(CpuBudget, FindsTheTightestQuotaOfTheGroupAndItsParents) {
    for (const quota_shape& c : quota_shapes) {
        EXPECT_EQ(cgroup_cpu_quota(reader_of(c.files)), c.quota) << c.label;
    }
    // With no files at all the search must end with no limit rather than fail.
    EXPECT_EQ(cgroup_cpu_quota(reader_of({})), std::nullopt) << "no /proc";
}

// The result is the smaller of the two counts, or the mask's count when there is no quota, and at
// least 1 even when the mask's count is 0.
TEST(CpuBudget, TakesTheFewerOfTheMaskAndTheQuota) {
    struct budget_case {
        std::uint32_t affinity;
        std::optional<std::uint32_t> quota;
        std::uint32_t cpus;
    };
    const budget_case cases[] = {
        {1, std::nullopt, 1}, {1, 8U, 1},  // a one-CPU mask under a larger quota
        {16, 2U, 2},          {4, 4U, 4}, {15, std::nullopt, 15}, {0, std::nullopt, 1},
    };
    for (const budget_case& c : cases) {
        EXPECT_EQ(cpu_budget(c.affinity, c.quota), c.cpus)
            << c.affinity << " CPUs, quota " << c.quota.value_or(0);
    }
}

#if defined(_WIN32)
TEST(CpuBudget, FollowsTheAffinityMask) {
    DWORD_PTR saved = 0;
    DWORD_PTR system = 0;
    ASSERT_NE(GetProcessAffinityMask(GetCurrentProcess(), &saved, &system), 0);
    // Adding 1 to the complement negates the mask, and the AND keeps its lowest set bit: 1100
    // gives 0100. Choosing from the saved mask ensures that the process may use this CPU.
    const DWORD_PTR one = saved & (~saved + 1);  // the lowest CPU of the mask
    ASSERT_NE(SetProcessAffinityMask(GetCurrentProcess(), one), 0);
    // Counted while the narrow mask is in force, and checked after the old one is back, so later
    // tests run with the full mask.
    const std::uint32_t cpus = usable_cpu_count();
    ASSERT_NE(SetProcessAffinityMask(GetCurrentProcess(), saved), 0);
    EXPECT_EQ(cpus, 1U);
    // An upper bound, not an equality, since a quota can bring the count below the mask's.
    EXPECT_LE(usable_cpu_count(), static_cast<std::uint32_t>(std::popcount(saved)));
}
#else
TEST(CpuBudget, FollowsTheAffinityMask) {
    cpu_set_t saved;
    ASSERT_EQ(sched_getaffinity(0, sizeof saved, &saved), 0);
    // The search needs no bound because the mask of a running thread holds at least one CPU. CPU 0
    // can't be assumed, as the test may itself run under a restricted mask.
    int first = 0;
    while (!CPU_ISSET(first, &saved)) ++first;
    cpu_set_t one;
    // The set starts with indeterminate contents, so it must be cleared before a CPU is added.
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
    const std::uint32_t cpus = usable_cpu_count();
    ASSERT_EQ(sched_setaffinity(0, sizeof saved, &saved), 0);
    // Exact on any machine: a quota yields at least 1, so the smaller of it and a one-CPU mask is
    // 1.
    EXPECT_EQ(cpus, 1U);
    EXPECT_LE(usable_cpu_count(), static_cast<std::uint32_t>(CPU_COUNT(&saved)));
}
#endif

}  // namespace
}  // namespace zel
