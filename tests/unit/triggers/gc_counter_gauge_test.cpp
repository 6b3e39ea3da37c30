#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "fakes/perf_counter_block.hpp"
#include "triggers/gc_counter_gauge.hpp"

namespace oomsentry {
namespace {

constexpr std::int64_t MIB = 1 << 20;

// A stop-the-world collector's counters, which the test then moves as the
// JVM would: times in ticks of a 1 GHz clock.
class Collector {
public:
    explicit Collector(const std::string& policy) {
        block_.add_text("sun.gc.policy.name", policy).add("sun.gc.policy.collectors", 'J', 2);
        for (int i = 0; i < 3; ++i) {
            for (const char* what : {"time", "invocations", "lastEntryTime", "lastExitTime"}) {
                block_.add("sun.gc.collector." + std::to_string(i) + "." + what, 'J', 0);
            }
        }
        // A heap of 100 MiB: 10 of young generation (its second survivor
        // space, left out of the heap, as large), 100 of old.
        block_.add("sun.os.hrt.frequency", 'J', 1'000'000'000)
            .add("sun.gc.generation.1.space.0.used", 'J', 0)
            .add("sun.gc.generation.1.maxCapacity", 'J', 100 * MIB)
            .add("sun.gc.generation.0.maxCapacity", 'J', 10 * MIB)
            .add("sun.gc.generation.0.space.2.maxCapacity", 'J', 10 * MIB);
        for (int i = 0; i < 3; ++i) block_.add("sun.gc.generation.0.space." + std::to_string(i) + ".used", 'J', 0);
        span_ = block_.span();
        counters_.emplace(*PerfCounters::over(span_));
    }

    void set(const std::string& name, std::int64_t value) {
        *const_cast<std::int64_t*>(counters_->find(name)) = value;
    }
    std::int64_t get(const std::string& name) { return *counters_->find(name); }
    // A collection by collector 0 (young) or 1 (full) from `from` to `to`
    // ms, leaving the old space at `old_mib` and eden at `eden_mib`.
    void collect(int index, std::int64_t from, std::int64_t to, std::int64_t old_mib, std::int64_t eden_mib = 0) {
        std::string prefix = "sun.gc.collector." + std::to_string(index) + ".";
        set(prefix + "invocations", get(prefix + "invocations") + 1);
        set(prefix + "lastEntryTime", from * 1'000'000);
        set(prefix + "lastExitTime", to * 1'000'000);
        set(prefix + "time", get(prefix + "time") + (to - from) * 1'000'000);
        set("sun.gc.generation.1.space.0.used", old_mib * MIB);
        set("sun.gc.generation.0.space.0.used", eden_mib * MIB);
    }
    // A collection that has begun and not yet ended.
    void begin(int index, std::int64_t at) {
        set("sun.gc.collector." + std::to_string(index) + ".lastEntryTime", at * 1'000'000);
    }
    CounterGauge gauge() { return *CounterGauge::over(*counters_); }
    const PerfCounters& counters() const { return *counters_; }

private:
    PerfCounterBlock block_;
    std::span<const std::byte> span_;
    std::optional<PerfCounters> counters_;
};

TEST(CounterGauge, SerialsFillIsTheHeapAsTheLastFullCollectionLeftIt) {
    Collector serial("Copy:MSC");
    CounterGauge gauge = serial.gauge();
    EXPECT_EQ(gauge.read().fill_percent, std::nullopt);  // no collection yet

    // What the old generation could not hold stays in eden: the heap is the measure.
    serial.collect(1, 100, 400, 90, 5);
    GcReading after_full = gauge.read();
    EXPECT_EQ(after_full.fill_percent, 95.0);
    EXPECT_EQ(after_full.gc_ms, 300);

    // Young collections promote into the space and it fills between full
    // ones: the figure stays what the full one left.
    serial.collect(0, 450, 460, 97);
    serial.set("sun.gc.generation.1.space.0.used", 99 * MIB);
    EXPECT_EQ(gauge.read().fill_percent, 95.0);

    // A full collection that a young one followed before the look: its
    // figure is unknown, the last one stands.
    serial.collect(1, 500, 700, 60);
    serial.collect(0, 710, 720, 62);
    EXPECT_EQ(gauge.read().fill_percent, 95.0);

    // A full collection under way shows the space before it has freed it.
    serial.collect(1, 800, 900, 70);
    serial.begin(1, 950);
    serial.set("sun.gc.generation.1.space.0.used", 99 * MIB);
    EXPECT_EQ(gauge.read().fill_percent, 95.0);
    serial.collect(1, 950, 1000, 70);
    GcReading last = gauge.read();
    EXPECT_EQ(last.fill_percent, 70.0);
    EXPECT_EQ(last.gc_ms, 300 + 10 + 200 + 10 + 100 + 50);
}

TEST(CounterGauge, G1sOldSpaceIsAlwaysWhatTheLastPauseLeft) {
    Collector g1("GarbageFirst");
    CounterGauge gauge = g1.gauge();
    g1.collect(0, 10, 30, 42, 7);  // eden's figure is not what the pause left

    g1.set("sun.gc.collector.2.time", 5'000'000);  // remark and cleanup
    GcReading reading = gauge.read();
    EXPECT_EQ(reading.fill_percent, 42.0);
    EXPECT_EQ(reading.gc_ms, 25);
}

TEST(CounterGauge, RefusesTheConcurrentCollectorsCounters) {
    PerfCounterBlock zgc;
    zgc.add("sun.gc.collector.2.time", 'J', 5)
        .add("sun.gc.generation.1.space.0.used", 'J', 1)
        .add("sun.gc.generation.1.maxCapacity", 'J', 2);
    auto span = zgc.span();
    auto counters = PerfCounters::over(span);
    ASSERT_TRUE(counters);
    EXPECT_FALSE(CounterGauge::over(*counters));
}

}  // namespace
}  // namespace oomsentry
