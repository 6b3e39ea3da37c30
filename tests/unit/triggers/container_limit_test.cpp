#include <gtest/gtest.h>

#include "triggers/container_limit.hpp"

namespace oomsentry {
namespace {

constexpr std::uint64_t MIB = 1024 * 1024;

TEST(ContainerLimitDecision, ComparesWhatReclaimCannotFreeWithTheShareOfTheLimit) {
    struct Case {
        std::uint64_t usage_mib;
        std::uint64_t file_mib;
        bool event;
    };
    // 90% of 400 MiB is 360 MiB.
    const Case cases[] = {
        {359, 0, false},
        {360, 0, true},
        // A service that writes big files sits at its limit in page cache.
        {400, 100, false},
        {400, 40, true},
        {395, 36, false},
    };
    for (const auto& c : cases) {
        ContainerLimitDecision decision(400 * MIB, 90);
        auto line = decision.on_sample({c.usage_mib * MIB, c.file_mib * MIB}, 0);
        EXPECT_EQ(line.has_value(), c.event) << c.usage_mib << " MiB used, " << c.file_mib << " MiB file";
    }
}

TEST(ContainerLimitDecision, TheLineNamesTheShareTheLimitAndThePageCache) {
    ContainerLimitDecision decision(400 * MIB, 90);
    auto line = decision.on_sample({366 * MIB, 2 * MIB}, 0);
    ASSERT_TRUE(line);
    EXPECT_EQ(*line,
              "Resource exhaustion event: the container's memory reached 91% of its 400 MiB limit, not counting 2 MiB "
              "of page cache.");
}

TEST(ContainerLimitDecision, ALastingCrossingIsAnEventOnceASecondNotEveryPoll) {
    ContainerLimitDecision decision(400 * MIB, 90);
    MemorySample above{380 * MIB, 0};
    std::vector<std::int64_t> events;
    for (std::int64_t now = 0; now <= 2500; now += 100) {
        if (decision.on_sample(above, now)) events.push_back(now);
    }
    EXPECT_EQ(events, (std::vector<std::int64_t>{0, 1000, 2000}));
    // Below the line nothing counts, and the next crossing after a second is an event at once.
    EXPECT_FALSE(decision.on_sample({100 * MIB, 0}, 2600));
    EXPECT_TRUE(decision.on_sample(above, 3000));
}

TEST(ContainerLimitDecision, TheLineIsRoundedUpAndSurvivesTheLargestLimits) {
    EXPECT_EQ(ContainerLimitDecision(1000, 90).line(), 900u);
    EXPECT_EQ(ContainerLimitDecision(1001, 90).line(), 901u);
    EXPECT_EQ(ContainerLimitDecision(400 * MIB, 100).line(), 400 * MIB);
    // limit * percent overflows 64 bits here.
    std::uint64_t huge = std::uint64_t{1} << 62;
    EXPECT_EQ(ContainerLimitDecision(huge, 50).line(), huge / 2);
}

TEST(DescribeBytes, WritesTheLimitAsItWasMostLikelyGiven) {
    EXPECT_EQ(describe_bytes(400 * MIB), "400 MiB");
    EXPECT_EQ(describe_bytes(2048 * MIB), "2 GiB");
    EXPECT_EQ(describe_bytes(1536 * MIB), "1536 MiB");
    EXPECT_EQ(describe_bytes(40 * 1024), "40 KiB");
    EXPECT_EQ(describe_bytes(0), "0 bytes");
}

}  // namespace
}  // namespace oomsentry
