/*
 * Tests the threshold that decides whether a resource exhaustion event is enough to act on. Each
 * decide() takes the time from a clock, counts the events inside the window, the current one
 * included, writes "(counted/count)" and passes when counted is above count. ScriptedClock feeds
 * the table of scenarios, FakeClocks replaces the system clocks beneath a threshold that has no
 * clock of its own, and the last test drives it from a GcSpiralDecision.
 */
#include <gtest/gtest.h>

#include <deque>

#include "agent/threshold.hpp"
#include "fakes/recording_output.hpp"
#include "triggers/gc_spiral_decision.hpp"

namespace oomsentry {
namespace {

// One reading per event, in ms; the readings a test gives, in order.
class ScriptedClock {
public:
    void at(std::int64_t ms) { readings_.push_back(ms); }
    Clock clock() {
        // The function keeps a pointer to this object, so the ScriptedClock must outlive the
        // threshold that uses it.
        return [this] {
            // With no reading queued the last one is repeated, so an extra look at the clock does
            // not move time.
            std::int64_t ms = readings_.empty() ? last_ : readings_.front();
            if (!readings_.empty()) readings_.pop_front();
            last_ = ms;
            // Splits milliseconds into seconds and nanoseconds: 1500 gives 1 s and 500000000 ns.
            return WallTime{ms / 1000, static_cast<std::int32_t>((ms % 1000) * 1000000)};
        };
    }

private:
    std::deque<std::int64_t> readings_;
    std::int64_t last_ = 1'700'000'000'000;
};

struct Event {
    std::int64_t ms;
    const char* line;
    bool passed;
};

struct Scenario {
    const char* name;
    std::uint64_t count;
    // The window in seconds, while the events' times are in milliseconds.
    std::int64_t time;
    std::vector<Event> events;
};

void PrintTo(const Scenario& s, std::ostream* os) { *os << s.name; }

class ThresholdScenario : public ::testing::TestWithParam<Scenario> {};

TEST_P(ThresholdScenario, CountsAndDecides) {
    const Scenario& s = GetParam();
    ScriptedClock clock;
    testing::RecordingOutput err;
    auto threshold = Threshold::create(s.count, s.time, err, clock.clock());
    ASSERT_TRUE(threshold) << to_string(threshold.error());
    for (const Event& e : s.events) {
        // The reading has to be queued before decide(), which takes it as the moment of this
        // event.
        clock.at(e.ms);
        EXPECT_EQ((*threshold)->decide(), e.passed) << e.line;
        EXPECT_EQ(err.lines.back(), e.line);
        // The count is the termination log's fact.
        EXPECT_EQ(err.facts.back(), std::pair(Fact::threshold, std::string(e.line)));
    }
    // One line for each event, whether it passed or not.
    EXPECT_EQ(err.lines.size(), s.events.size());
}

constexpr std::int64_t T = 1'700'000'000'000;  // an ordinary moment, in ms

// In OldEventsDropOutOfTheRing the window is 10 s: at T + 15000 it reaches back to T + 5000, so T
// is out and two events count; at T + 26000 only the current one is left. In
// ThreeEventsOneSecondApart the fourth event still shows 3/2 although all four lie within 10 s:
// the number stops at count + 1, which is enough to pass.
INSTANTIATE_TEST_SUITE_P(
    Sequences, ThresholdScenario,
    ::testing::Values(
        Scenario{"Defaults", 0, 1, {{T, "ResourceExhausted! (1/0)\n", true}}},
        Scenario{"ThreeEventsOneSecondApart",
                 2,
                 10,
                 {{T, "ResourceExhausted! (1/2)\n", false},
                  {T + 1000, "ResourceExhausted! (2/2)\n", false},
                  {T + 2000, "ResourceExhausted! (3/2)\n", true},
                  {T + 3000, "ResourceExhausted! (3/2)\n", true}}},
        Scenario{"EventsTwentySecondsApart",
                 1,
                 10,
                 {{T, "ResourceExhausted! (1/1)\n", false},
                  {T + 20000, "ResourceExhausted! (1/1)\n", false},
                  {T + 40000, "ResourceExhausted! (1/1)\n", false}}},
        Scenario{"OldEventsDropOutOfTheRing",
                 1,
                 10,
                 {{T, "ResourceExhausted! (1/1)\n", false},
                  {T + 9000, "ResourceExhausted! (2/1)\n", true},
                  {T + 15000, "ResourceExhausted! (2/1)\n", true},
                  {T + 26000, "ResourceExhausted! (1/1)\n", false}}},
        // The event being handled has happened now: it counts whatever the
        // window, so count=0 always passes.
        Scenario{"WindowZero", 0, 0, {{T, "ResourceExhausted! (1/0)\n", true}}},
        Scenario{"WindowZeroCountsTheSameMillisecondOnly",
                 1,
                 0,
                 {{T, "ResourceExhausted! (1/1)\n", false},
                  {T, "ResourceExhausted! (2/1)\n", true},
                  {T + 1, "ResourceExhausted! (1/1)\n", false}}},
        Scenario{"NegativeWindowEveryEventPassesCountZero",
                 0,
                 -1,
                 {{T, "ResourceExhausted! (1/0)\n", true},
                  {T, "ResourceExhausted! (1/0)\n", true},
                  {T + 5, "ResourceExhausted! (1/0)\n", true}}},
        Scenario{"NegativeWindowCountsNoEarlierEvent",
                 1,
                 -5,
                 {{T, "ResourceExhausted! (1/1)\n", false}, {T, "ResourceExhausted! (1/1)\n", false}}},
        // Empty slots are no events, however far back the window reaches.
        Scenario{"WindowReachingBefore1970CountsOnlyEvents",
                 3,
                 99999999999,
                 {{T, "ResourceExhausted! (1/3)\n", false},
                  {T + 1, "ResourceExhausted! (2/3)\n", false},
                  {T + 2, "ResourceExhausted! (3/3)\n", false},
                  {T + 3, "ResourceExhausted! (4/3)\n", true}}},
        // The window is measured from boot: a minute's window five seconds
        // after it reaches back before the clock's zero.
        Scenario{"ShortlyAfterBootEmptySlotsDoNotCount",
                 2,
                 60,
                 {{5000, "ResourceExhausted! (1/2)\n", false},
                  {6000, "ResourceExhausted! (2/2)\n", false},
                  {7000, "ResourceExhausted! (3/2)\n", true}}}),
    [](const auto& info) { return std::string(info.param.name); });

// Replaces the operating system's clocks: the wall clock and the boot clock
// each give what the test sets.
class FakeClocks : public ::testing::Test {
protected:
    // clock_source is global to the process, so the old one is kept and put back in the
    // destructor; otherwise later tests would read these fixed times.
    FakeClocks() : saved_(clock_source) { clock_source = &read; }
    ~FakeClocks() override { clock_source = saved_; }
    static void set(std::int64_t wall_ms, std::int64_t boot_ms) {
        wall_ms_ = wall_ms;
        boot_ms_ = boot_ms;
    }

private:
    static int read(clockid_t id, timespec* now) {
        // Any clock other than CLOCK_REALTIME gets the boot time.
        std::int64_t ms = id == CLOCK_REALTIME ? wall_ms_ : boot_ms_;
        *now = timespec{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000 * 1000000)};
        return 0;
    }
    // Static because read() is installed as a plain function pointer and has no object to look in.
    // The values outlast a test, so each test must call set() before it reads a clock.
    static inline std::int64_t wall_ms_ = 0;
    static inline std::int64_t boot_ms_ = 0;
    ClockSource saved_;
};

TEST_F(FakeClocks, AStepOfTheWallClockBetweenTwoEventsChangesNoCount) {
    struct Case {
        const char* name;
        std::int64_t wall_step_ms;  // how far the wall clock jumps between the events
        std::int64_t elapsed_ms;    // the time that really passes between them
        const char* second_line;
    };
    // The window is 10 s and the wall clock would mislead in both cases. In the first it shows
    // 3605 s between the events, yet 5 s passed and both count; in the second it runs backwards,
    // yet 20 s passed and the first event is out.
    const Case cases[] = {
        {"an hour ahead, 5 s later: within the window", 3'600'000, 5000, "ResourceExhausted! (2/1)\n"},
        {"an hour back, 20 s later: outside the window", -3'600'000, 20000, "ResourceExhausted! (1/1)\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        set(T, 1'000'000);
        testing::RecordingOutput err;
        auto threshold = Threshold::create(1, 10, err);  // its own clock, as at load
        ASSERT_TRUE(threshold) << to_string(threshold.error());
        (void)(*threshold)->decide();
        set(T + c.wall_step_ms + c.elapsed_ms, 1'000'000 + c.elapsed_ms);
        (void)(*threshold)->decide();
        EXPECT_EQ(err.lines, (std::vector<std::string>{"ResourceExhausted! (1/1)\n", c.second_line}));
    }
}

TEST(ThresholdLoad, RefusesWhatCannotBeHonoured) {
    struct Case {
        std::uint64_t count;
        std::int64_t time;
        const char* message_start;
    };
    // The first count is the largest 64-bit value, so adding 1 would wrap to 0. 9223372036854776 s
    // times 1000 is just above the largest signed 64-bit number; one second less fits with 807 ms
    // to spare, so a negative window of that size overflows once it is subtracted from the present
    // time.
    const Case cases[] = {
        {18446744073709551615u, 1, "count=18446744073709551615 is too large"},
        {1ull << 61, 1, "count=2305843009213693952 is too large"},
        {0, 9223372036854776, "time=9223372036854776 is out of range"},
        {0, -9223372036854776, "time=-9223372036854776 is out of range"},
        {0, INT64_MIN, "time=-9223372036854775808 is out of range"},
        // The milliseconds fit, but the cutoff (now - window) does not.
        {0, -9223372036854775, "time=-9223372036854775 is out of range"},
    };
    testing::RecordingOutput err;
    for (const auto& c : cases) {
        auto threshold = Threshold::create(c.count, c.time, err);
        ASSERT_FALSE(threshold) << c.message_start;
        EXPECT_TRUE(to_string(threshold.error()).starts_with(c.message_start)) << to_string(threshold.error());
    }
    // A refusal is reported through the returned error alone; create() writes nothing to the
    // output.
    EXPECT_TRUE(err.lines.empty());
}

TEST(ThresholdLoad, AcceptsTheLargestWindowWhoseCutoffFits) {
    testing::RecordingOutput err;
    // The same size that is refused as a negative window. Subtracted from a positive time it stays
    // above the smallest 64-bit value, so the cutoff can be computed.
    auto threshold = Threshold::create(0, 9223372036854775, err);
    ASSERT_TRUE(threshold);
    EXPECT_TRUE((*threshold)->decide());
}

TEST(ThresholdOutput, AFailingWriteStillDecides) {
    testing::RecordingOutput err;
    // The output fails from its first write on, and the decision must not depend on whether its
    // line could be written.
    err.fail_from(0);
    auto threshold = Threshold::create(0, 1, err);
    ASSERT_TRUE(threshold);
    EXPECT_TRUE((*threshold)->decide());
}

// A spiral that lasts is one event a window, so count=1 passes in its second
// window, not at its second sample.
TEST(GcSpiralThreshold, ALastingSpiralCountsOnceAWindow) {
    constexpr std::int64_t PERIOD_MS = 200;
    testing::RecordingOutput err;
    std::int64_t now_ms = 0;
    // The clock reads the loop's own now_ms by reference, so a sample and the decision made on it
    // share one moment.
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
        // gc_ms is a running total: 180 of each 200 ms go to collection, a steady 90 percent.
        gc_ms += PERIOD_MS * 9 / 10;
        if (decision.add({now_ms, gc_ms, 98})) {
            events.push_back(now_ms);
            if ((*threshold)->decide()) passed.push_back(now_ms);
        }
    }
    // The spiral is reported at samples 51 and 101, ten seconds apart. The second report finds the
    // first inside the 60 s window, and 2 is above the count of 1. If each sample counted as an
    // event, the threshold would already pass at 10400.
    EXPECT_EQ(events, (std::vector<std::int64_t>{10200, 20200}));
    EXPECT_EQ(passed, (std::vector<std::int64_t>{20200}));
}

}  // namespace
}  // namespace oomsentry
