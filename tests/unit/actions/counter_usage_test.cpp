/*
 * Builds a block of JVM performance counters in memory, reads it back through PerfCounters and
 * checks the heap areas that counter_areas makes of it. The block mixes complete spaces with
 * entries that must be passed over, so the test covers both what is listed and what is left out.
 */
#include <gtest/gtest.h>

#include "actions/counter_usage.hpp"
#include "fakes/perf_counter_block.hpp"

namespace oomsentry {
namespace {

// Adds one complete space: its name and the four counters that an area is made from. The prefix
// must end in a dot, as the counter names are appended to it directly.
void space(PerfCounterBlock& block, const std::string& at, const std::string& name, std::int64_t init,
           std::int64_t used, std::int64_t capacity, std::int64_t max) {
    block.add_text(at + "name", name)
        .add(at + "initCapacity", 'J', init)
        .add(at + "used", 'J', used)
        .add(at + "capacity", 'J', capacity)
        .add(at + "maxCapacity", 'J', max);
}

// As G1 on JDK 17 lays them out, a young generation of Shenandoah's that has
// no spaces, a space whose counters are not all there, and the metaspace's,
// whose max is not the one that limits it.
TEST(CounterAreas, GivesTheHeapsSpacesByTheirCountersNames) {
    PerfCounterBlock block;
    block.add_text("sun.gc.generation.0.name", "young");
    space(block, "sun.gc.generation.0.space.0.", "eden", 26214408, 1048576, 26214408, 67108872);
    space(block, "sun.gc.generation.0.space.1.", "s0", 8, 0, 8, 8);
    // Only a name and a used value: without the other three counters, s1 must not appear in the
    // result.
    block.add_text("sun.gc.generation.0.space.2.name", "s1").add("sun.gc.generation.0.space.2.used", 'J', 5);
    block.add_text("sun.gc.generation.1.name", "old");
    space(block, "sun.gc.generation.1.space.0.", "space", 40894472, 66000000, 67108864, 67108872);
    block.add_text("sun.gc.generation.2.name", "Young");
    block.add("sun.gc.metaspace.minCapacity", 'J', 0)
        .add("sun.gc.metaspace.used", 'J', 7000000)
        .add("sun.gc.metaspace.capacity", 'J', 7340032)
        .add("sun.gc.metaspace.maxCapacity", 'J', 16777216);
    block.add("sun.gc.compressedclassspace.used", 'J', 600000);
    auto span = block.span();
    auto counters = PerfCounters::over(span);
    ASSERT_TRUE(counters) << to_string(counters.error());

    auto areas = counter_areas(*counters);
    struct Expected {
        const char* name;
        UsageValues usage;
    };
    // Each name joins the space's with its generation's, and the values run init, used, committed,
    // max, with committed taken from the capacity counter. Eden's 1048576 used of 26214408
    // committed comes through unchanged.
    const Expected expected[] = {
        {"eden (young generation)", {26214408, 1048576, 26214408, 67108872}},
        {"s0 (young generation)", {8, 0, 8, 8}},
        {"space (old generation)", {40894472, 66000000, 67108864, 67108872}},
    };
    // Has to stop the test on a mismatch, since the loop indexes expected by the size of areas.
    ASSERT_EQ(areas.size(), std::size(expected));
    for (std::size_t i = 0; i < areas.size(); ++i) {
        EXPECT_EQ(areas[i].name, expected[i].name);
        EXPECT_EQ(areas[i].usage.init, expected[i].usage.init) << areas[i].name;
        EXPECT_EQ(areas[i].usage.used, expected[i].usage.used) << areas[i].name;
        EXPECT_EQ(areas[i].usage.committed, expected[i].usage.committed) << areas[i].name;
        EXPECT_EQ(areas[i].usage.max, expected[i].usage.max) << areas[i].name;
    }
}

}  // namespace
}  // namespace oomsentry
