/*
 * Checks the count of usable CPUs from two sides: the quota text, where 150000 over 100000 gives
 * 2, and the affinity mask, narrowed to one CPU and then put back.
 */
#include <sched.h>

#include <gtest/gtest.h>

#include "platform/usable_cpus.h"

namespace bp {
namespace {

TEST(UsableCpus, QuotaTextGivesCpusRoundedUp) {
    struct Case {
        const char* text;
        std::optional<int> cpus;
    } cases[] = {
        {"max 100000", std::nullopt}, {"200000 100000", 2}, {"150000 100000", 2},
        {"50000 100000", 1},          {"-1 100000", std::nullopt}, {"", std::nullopt},
        {"12x 100000", std::nullopt}, {"100000 0", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(CpusOfQuota(c.text), c.cpus) << '"' << c.text << '"';
}

// A process pinned to one CPU uses one, however many the machine has.
TEST(UsableCpus, FollowsTheAffinityMask) {
    cpu_set_t before;
    ASSERT_EQ(sched_getaffinity(0, sizeof before, &before), 0);
    EXPECT_LE(UsableCpus(), CPU_COUNT(&before));
    // CPU 0 need not be in the mask, so the lowest one that is gets picked.
    int first = 0;
    while (!CPU_ISSET(first, &before)) ++first;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
    // EXPECT, not ASSERT, so that a failure here still reaches the restoring call below.
    EXPECT_EQ(UsableCpus(), 1);
    ASSERT_EQ(sched_setaffinity(0, sizeof before, &before), 0);
}

}  // namespace
}  // namespace bp
