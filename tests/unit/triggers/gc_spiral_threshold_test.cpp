#include <gtest/gtest.h>

#include "agent/threshold.hpp"
#include "fakes/recording_output.hpp"
#include "triggers/gc_spiral_decision.hpp"

namespace oomsentry {
namespace {

// A spiral that lasts is one event a window, so count=1 passes in its second
// window, not at its second sample.
TEST(GcSpiralThreshold, ALastingSpiralCountsOnceAWindow) {
    constexpr std::int64_t PERIOD_MS = 200;
    testing::RecordingOutput err;
    std::int64_t now_ms = 0;
    auto threshold = Threshold::create(1, 60, err, [&] {
        return WallTime{now_ms / 1000, static_cast<std::int32_t>(now_ms % 1000) * 1000000};
    });
    ASSERT_TRUE(threshold);
    GcSpiralDecision decision(GcSpiralLimits{60, 90, 10}, PERIOD_MS);

    std::int64_t gc_ms = 0;
    std::vector<std::int64_t> events;
    std::vector<std::int64_t> passed;
    for (; now_ms < 25000;) {
        now_ms += PERIOD_MS;
        gc_ms += PERIOD_MS * 9 / 10;
        if (decision.add({now_ms, gc_ms, 98})) {
            events.push_back(now_ms);
            if ((*threshold)->decide()) passed.push_back(now_ms);
        }
    }
    EXPECT_EQ(events, (std::vector<std::int64_t>{10200, 20200}));
    EXPECT_EQ(passed, (std::vector<std::int64_t>{20200}));
}

}  // namespace
}  // namespace oomsentry
