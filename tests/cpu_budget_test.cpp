// The CPUs a run may use: quotas as the kernel writes them, and the affinity mask.
#include <gtest/gtest.h>

#if defined(_WIN32)
#include <windows.h>

#include <bit>
#else
#include <sched.h>
#endif

#include "io/cpu_budget.hpp"

namespace zel {
namespace {

TEST(CpuBudget, ReadsQuotasRoundedDownToWholeCpus) {
    struct quota_case {
        const char* cpu_max;
        std::optional<std::uint32_t> cpus;
    };
    const quota_case cases[] = {
        {"max 100000\n", std::nullopt}, {"100000 100000\n", 1U},    {"150000 100000\n", 1U},
        {"50000 100000\n", 1U},         {"400000 100000", 4U},      {"", std::nullopt},
        {"garbage", std::nullopt},      {"0 100000", std::nullopt},
    };
    for (const quota_case& c : cases) EXPECT_EQ(cpus_of_cpu_max(c.cpu_max), c.cpus) << c.cpu_max;
    EXPECT_EQ(cpus_of_cfs("-1\n", "100000\n"), std::nullopt);
    EXPECT_EQ(cpus_of_cfs("250000\n", "100000\n"), 2U);
    EXPECT_EQ(cpus_of_cfs("20000\n", "100000\n"), 1U);
}

#if defined(_WIN32)
TEST(CpuBudget, FollowsTheAffinityMask) {
    DWORD_PTR saved = 0;
    DWORD_PTR system = 0;
    ASSERT_NE(GetProcessAffinityMask(GetCurrentProcess(), &saved, &system), 0);
    const DWORD_PTR one = saved & (~saved + 1);  // the lowest CPU of the mask
    ASSERT_NE(SetProcessAffinityMask(GetCurrentProcess(), one), 0);
    const std::uint32_t cpus = usable_cpu_count();
    ASSERT_NE(SetProcessAffinityMask(GetCurrentProcess(), saved), 0);
    EXPECT_EQ(cpus, 1U);
    EXPECT_LE(usable_cpu_count(), static_cast<std::uint32_t>(std::popcount(saved)));
}
#else
TEST(CpuBudget, FollowsTheAffinityMask) {
    cpu_set_t saved;
    ASSERT_EQ(sched_getaffinity(0, sizeof saved, &saved), 0);
    int first = 0;
    while (!CPU_ISSET(first, &saved)) ++first;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
    const std::uint32_t cpus = usable_cpu_count();
    ASSERT_EQ(sched_setaffinity(0, sizeof saved, &saved), 0);
    EXPECT_EQ(cpus, 1U);
    EXPECT_LE(usable_cpu_count(), static_cast<std::uint32_t>(CPU_COUNT(&saved)));
}
#endif

}  // namespace
}  // namespace zel
