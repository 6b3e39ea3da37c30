#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "triggers/gc_spiral_decision.hpp"
#include "triggers/gc_spiral_line.hpp"

namespace oomsentry {
namespace {

constexpr std::int64_t PERIOD_MS = 200;
constexpr GcSpiralLimits LIMITS{60, 90, 10};

// Feeds one sample a period for `seconds`, collecting `gc_share` of the time
// with the old space at `heap`, and gives the times (ms) at which it fired.
struct Feed {
    GcSpiralDecision decision{LIMITS, PERIOD_MS};
    std::int64_t now_ms = 0;
    double gc_ms = 0;
    std::vector<std::int64_t> fired_at;
    std::optional<GcSpiral> last;

    Feed& run(double seconds, double gc_share, std::optional<double> heap) {
        for (int i = 0; i < static_cast<int>(seconds * 1000 / PERIOD_MS); ++i) {
            now_ms += PERIOD_MS;
            gc_ms += gc_share * PERIOD_MS;
            if (auto spiral = decision.add({now_ms, static_cast<std::int64_t>(gc_ms), heap})) {
                fired_at.push_back(now_ms);
                last = spiral;
            }
        }
        return *this;
    }
};

TEST(GcSpiralDecision, APlateauFiresOnceTheWindowIsFullAndOnceAWindowAfter) {
    Feed feed;
    feed.run(1, 0.1, 50).run(30, 0.9, 97);
    // A whole window of spiral after its start at 1 s, then one a window.
    ASSERT_EQ(feed.fired_at, (std::vector<std::int64_t>{11000, 21000, 31000}));
    EXPECT_EQ(feed.last->time_percent, 90u);
    EXPECT_EQ(feed.last->heap_percent, 97u);
    EXPECT_EQ(feed.last->window_seconds, 10u);
}

TEST(GcSpiralDecision, ABurstShorterThanTheWindowPasses) {
    Feed feed;
    // 5 s of all-out collecting with the heap full, inside quiet time: the
    // window's average stays at half.
    feed.run(20, 0.05, 95).run(5, 1.0, 95).run(20, 0.05, 95);
    EXPECT_TRUE(feed.fired_at.empty());
}

TEST(GcSpiralDecision, ABusyCollectorWithRoomLeftDoesNotFire) {
    Feed feed;
    feed.run(60, 1.0, 72);  // a healthy heavy allocator: collects all the time, keeps little
    EXPECT_TRUE(feed.fired_at.empty());
}

TEST(GcSpiralDecision, AFullHeapThatBarelyCollectsDoesNotFire) {
    Feed feed;
    feed.run(60, 0.02, 99);
    EXPECT_TRUE(feed.fired_at.empty());
}

TEST(GcSpiralDecision, OneSampleWithRoomAfterACollectionSparesTheWindow) {
    Feed feed;
    feed.run(8, 0.9, 97);
    // A concurrent cycle that got the heap down, seen once.
    feed.decision.add({feed.now_ms += PERIOD_MS, static_cast<std::int64_t>(feed.gc_ms += 0.9 * PERIOD_MS), 80});
    feed.run(9.6, 0.9, 97);
    EXPECT_TRUE(feed.fired_at.empty()) << feed.fired_at.front();
    feed.run(0.4, 0.9, 97);  // the low sample is now out of the window
    EXPECT_EQ(feed.fired_at.size(), 1u);
}

TEST(GcSpiralDecision, TheLimitsAreInclusive) {
    struct Case {
        double gc_share;
        double heap;
        bool fires;
    };
    for (auto [gc_share, heap, fires] : {Case{0.60, 90, true}, Case{0.59, 90, false}, Case{0.60, 89.9, false},
                                         Case{1.0, 100, true}}) {
        Feed feed;
        feed.run(11, gc_share, heap);
        EXPECT_EQ(!feed.fired_at.empty(), fires) << gc_share << " " << heap;
    }
}

TEST(GcSpiralDecision, LooksBeforeTheFirstCollectionJudgeNothing) {
    // Collecting all the time, but no collection has ended yet: no fill to judge.
    Feed feed;
    feed.run(12, 1.0, std::nullopt);
    EXPECT_TRUE(feed.fired_at.empty());
    // Then the first figure: the window's share was already there, and its
    // only fill is the one to judge.
    feed.run(0.2, 1.0, 97);
    EXPECT_EQ(feed.fired_at, (std::vector<std::int64_t>{12200}));
    EXPECT_EQ(feed.last->heap_percent, 97u);
}

TEST(GcSpiralDecision, ACycleThatLeftRoomSparesItsWindowHoweverBusy) {
    // A concurrent collector running cycles back to back: what each cycle
    // left (moderate, once low) decides, not the time.
    Feed feed;
    feed.run(5, 1.0, 95).run(0.2, 1.0, 70).run(5, 1.0, 95);
    EXPECT_TRUE(feed.fired_at.empty());
}

TEST(GcSpiralDecision, ANewWindowNeedsNoSampleOlderThanItself) {
    // The first sample comes at 0.2 s: the window is full at 10.2 s, not before.
    Feed feed;
    feed.run(10, 1.0, 99);
    EXPECT_TRUE(feed.fired_at.empty());
    feed.run(0.2, 1.0, 99);
    EXPECT_EQ(feed.fired_at, (std::vector<std::int64_t>{10200}));
}

TEST(GcSpiralDecision, SamplesThatComeLateStillSpanTheWindow) {
    // A stall of the watcher (it waits out long pauses too): the samples
    // around it still measure the time between them.
    GcSpiralDecision decision(LIMITS, PERIOD_MS);
    EXPECT_FALSE(decision.add({0, 0, 99}));
    EXPECT_FALSE(decision.add({4000, 3800, 99}));
    auto spiral = decision.add({12000, 11000, 99});
    ASSERT_TRUE(spiral);
    EXPECT_EQ(spiral->time_percent, 91u);
}

TEST(GcSpiralDecision, ACollectorTimeAboveTheWallTimeCountsAsAllOfIt) {
    // Generational ZGC's minor and major cycles overlap.
    GcSpiralDecision decision(LIMITS, PERIOD_MS);
    (void)decision.add({0, 0, 99});
    auto spiral = decision.add({10000, 17000, 99});
    ASSERT_TRUE(spiral);
    EXPECT_EQ(spiral->time_percent, 100u);
}

TEST(GcSpiralLine, SaysWhatWasMeasuredOverWhichWindow) {
    for (auto [spiral, text] :
         {std::pair{GcSpiral{87, 96, 30}, "the JVM spent 87% of the last 30 s collecting garbage, and 96% of the heap"},
          std::pair{GcSpiral{100, 100, 3600},
                    "the JVM spent 100% of the last 3600 s collecting garbage, and 100% of the heap"}}) {
        GcSpiralLine line;
        describe_spiral(line, spiral);
        EXPECT_EQ(line.view(), std::string("Resource exhaustion event: ") + text + " was still in use after it.");
    }
}

}  // namespace
}  // namespace oomsentry
