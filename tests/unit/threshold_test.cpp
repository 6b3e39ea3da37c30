/*
 * Gives Threshold chosen clock readings and checks both the line it writes for an event and the
 * decision on_oom returns. The scenario test queues two readings before each event and then
 * compares the line, which shows the events counted in the window and the configured count; an
 * event passes once the first figure is above the second. The remaining tests cover arguments that
 * create refuses, the largest window it accepts and a write that fails, and they run on the
 * default clock.
 */
#include <gtest/gtest.h>

#include <deque>

#include "agentcontroller/threshold.hpp"
#include "recording_output.hpp"

namespace oomsentry::agentcontroller {
namespace {

// Each event reads the clock twice; a test gives both readings, in ms.
class ScriptedClock {
public:
    // Order matters: the first reading is the event's own time, the second the moment from which
    // the window reaches back. Readings a millisecond apart put an event outside a window of 0.
    void at(std::int64_t first_ms, std::int64_t second_ms) {
        readings_.push_back(first_ms);
        readings_.push_back(second_ms);
    }
    void at(std::int64_t ms) { at(ms, ms); }
    // The function keeps a pointer to this object, so the ScriptedClock must outlive the Threshold
    // that calls it.
    Clock clock() {
        return [this] {
            // Once the queue is empty the last reading repeats, so time stands still.
            std::int64_t ms = readings_.empty() ? last_ : readings_.front();
            if (!readings_.empty()) readings_.pop_front();
            last_ = ms;
            // Splits milliseconds into seconds and nanoseconds: 1'700'000'000'001 gives
            // 1'700'000'000 s and 1'000'000 ns.
            return WallTime{ms / 1000, static_cast<std::int32_t>((ms % 1000) * 1000000)};
        };
    }

private:
    std::deque<std::int64_t> readings_;
    std::int64_t last_ = 1'700'000'000'000;
};

struct Event {
    std::int64_t first_ms;
    std::int64_t second_ms;
    const char* line;
    bool passed;
};

struct Scenario {
    const char* name;
    std::uint64_t count;
    // In seconds, while the events below are in milliseconds.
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
    ASSERT_TRUE(threshold) << threshold.error();
    for (const Event& e : s.events) {
        clock.at(e.first_ms, e.second_ms);
        EXPECT_EQ((*threshold)->on_oom(), e.passed) << e.line;
        EXPECT_EQ(err.lines.back(), e.line);
    }
    // Exactly one line per event; the check of the last line alone would miss an extra one before
    // it.
    EXPECT_EQ(err.lines.size(), s.events.size());
}

constexpr std::int64_t T = 1'700'000'000'000;  // an ordinary moment, in ms

// In OldEventsDropOutOfTheRing the event at T+15000 looks back to T+5000 and finds those at 9000
// and 15000, so 2; the one at T+26000 looks back to T+16000 and finds itself, so 1. The ring has
// one slot more than count, so a fourth event still shows 3/2. Unused slots hold time 0 and count
// once the window reaches before 1970: 4/3 after a single event.
INSTANTIATE_TEST_SUITE_P(
    Sequences, ThresholdScenario,
    ::testing::Values(
        Scenario{"Defaults", 0, 1, {{T, T, "ResourceExhausted! (1/0)\n", true}}},
        Scenario{"ThreeEventsOneSecondApart",
                 2,
                 10,
                 {{T, T, "ResourceExhausted! (1/2)\n", false},
                  {T + 1000, T + 1000, "ResourceExhausted! (2/2)\n", false},
                  {T + 2000, T + 2000, "ResourceExhausted! (3/2)\n", true},
                  {T + 3000, T + 3000, "ResourceExhausted! (3/2)\n", true}}},
        Scenario{"EventsTwentySecondsApart",
                 1,
                 10,
                 {{T, T, "ResourceExhausted! (1/1)\n", false},
                  {T + 20000, T + 20000, "ResourceExhausted! (1/1)\n", false},
                  {T + 40000, T + 40000, "ResourceExhausted! (1/1)\n", false}}},
        Scenario{"OldEventsDropOutOfTheRing",
                 1,
                 10,
                 {{T, T, "ResourceExhausted! (1/1)\n", false},
                  {T + 9000, T + 9000, "ResourceExhausted! (2/1)\n", true},
                  {T + 15000, T + 15000, "ResourceExhausted! (2/1)\n", true},
                  {T + 26000, T + 26000, "ResourceExhausted! (1/1)\n", false}}},
        Scenario{"WindowZeroSameMillisecond", 0, 0, {{T, T, "ResourceExhausted! (1/0)\n", true}}},
        Scenario{"WindowZeroNextMillisecond", 0, 0, {{T, T + 1, "ResourceExhausted! (0/0)\n", false}}},
        Scenario{"NegativeWindow", 0, -5, {{T, T, "ResourceExhausted! (0/0)\n", false}}},
        Scenario{"WindowReachingBefore1970CountsEmptySlots",
                 3,
                 2'000'000'000,
                 {{T, T, "ResourceExhausted! (4/3)\n", true}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ThresholdLoad, RefusesWhatCannotBeHonoured) {
    struct Case {
        std::uint64_t count;
        std::int64_t time;
        const char* message_start;
    };
    // Seconds become milliseconds in 64 signed bits: 9223372036854776 times 1000 is just over the
    // maximum of 9223372036854775807.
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
        EXPECT_TRUE(threshold.error().starts_with(c.message_start)) << threshold.error();
    }
    EXPECT_TRUE(err.lines.empty());
}

TEST(ThresholdLoad, AcceptsTheLargestWindowWhoseCutoffFits) {
    testing::RecordingOutput err;
    // One second less than the refused value: times 1000 it fits, and now minus the window stays
    // above the 64-bit minimum.
    auto threshold = Threshold::create(0, 9223372036854775, err);
    ASSERT_TRUE(threshold);
    EXPECT_TRUE((*threshold)->on_oom());
}

TEST(ThresholdOutput, AFailingWriteStillDecides) {
    testing::RecordingOutput err;
    err.fail_from(0);
    auto threshold = Threshold::create(0, 1, err);
    ASSERT_TRUE(threshold);
    // One event against a count of 0 passes, whether or not its line could be written.
    EXPECT_TRUE((*threshold)->on_oom());
}

}  // namespace
}  // namespace oomsentry::agentcontroller
