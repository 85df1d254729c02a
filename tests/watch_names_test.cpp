// The names a watch keeps: found again under any number of others, claims held by the first name,
// and the summary's counts by each name's last outcome.
#include <gtest/gtest.h>

#include <string>

#include "apps/zel2rgb/watch_names.hpp"

namespace zel {
namespace {

// Built by appending: GCC 12 warns falsely (-Wrestrict) of "f" + std::to_string(i).
std::string numbered(const char* prefix, std::uint32_t i, const char* suffix = "") {
    std::string text = prefix;
    text += std::to_string(i);
    text += suffix;
    return text;
}

TEST(WatchNames, FindsEachNameAndClaimAmongManyAndCountsLastOutcomes) {
    watch_names names;
    constexpr std::uint32_t count = 20000;  // past many growths of both tables
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::string name = numbered("f", i, ".raw");
        ASSERT_EQ(names.index_of(name), i);
        ASSERT_EQ(names.claim(numbered("key/", i), i), i);
    }
    for (std::uint32_t i = 0; i < count; i += 997) {
        const std::string name = numbered("f", i, ".raw");
        EXPECT_EQ(names.index_of(name), i);
        EXPECT_EQ(names.name(i), name);
        // Another name wanting the output is told who holds it; the holder keeps it.
        EXPECT_EQ(names.claim(numbered("key/", i), count + 1), i);
        EXPECT_EQ(names.claim(numbered("key/", i), i), i);
    }
    names.record(0, true);
    names.record(1, false);
    names.record(2, false);
    names.record(2, true);  // converted again: counted once, by this outcome
    names.record(0, false);
    EXPECT_EQ(names.converted(), 1U);
    EXPECT_EQ(names.failed(), 2U);
}

}  // namespace
}  // namespace zel
