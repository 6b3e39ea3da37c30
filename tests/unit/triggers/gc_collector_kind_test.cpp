/*
 * Blocks of performance counters are built in memory and opened with PerfCounters, to check how a
 * collector is recognised from its counters alone. The policy name decides the kind, and the name
 * of collector 0 tells Shenandoah from ZGC.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "fakes/perf_counter_block.hpp"
#include "triggers/gc_collector_kind.hpp"

namespace oomsentry {
namespace {

TEST(CollectorKind, IsTheOneThePolicyCountersName) {
    struct Case {
        std::optional<std::string> policy;  // none: no policy counters, as ZGC and Shenandoah share
        CollectorKind kind;
    };
    for (const Case& c : {Case{"Copy:MSC", CollectorKind::serial_or_parallel},
                          Case{"ParScav:MSC", CollectorKind::serial_or_parallel},
                          Case{"GarbageFirst", CollectorKind::g1}, Case{std::nullopt, CollectorKind::concurrent}}) {
        PerfCounterBlock block;
        // Present in every case, so the concurrent one has a readable block that lacks just the
        // policy counters.
        block.add("sun.gc.collector.0.time", 'J', 0);
        if (c.policy) block.add_text("sun.gc.policy.name", *c.policy).add("sun.gc.policy.collectors", 'J', 2);
        auto span = block.span();
        auto counters = PerfCounters::over(span);
        ASSERT_TRUE(counters);
        EXPECT_EQ(collector_kind(*counters), c.kind) << c.policy.value_or("none");
    }
}

TEST(CollectorKind, ShenandoahIsToldFromZgcByItsCollectorsNames) {
    // "Copy" belongs to neither of the two and must give false as well.
    for (const auto& [name, shenandoah] : {std::pair{"Shenandoah partial", true}, std::pair{"ZGC minor collection pauses", false},
                                           std::pair{"Copy", false}}) {
        PerfCounterBlock block;
        block.add_text("sun.gc.collector.0.name", name);
        auto span = block.span();
        auto counters = PerfCounters::over(span);
        ASSERT_TRUE(counters);
        EXPECT_EQ(is_shenandoah(*counters), shenandoah) << name;
    }
    // ZGC on JDK 17 has no collector 0.
    PerfCounterBlock block;
    // With only collector 2 named, the lookup of collector 0's name finds nothing, and that has to
    // count as not Shenandoah.
    block.add_text("sun.gc.collector.2.name", "Z concurrent cycle pauses");
    auto span = block.span();
    auto counters = PerfCounters::over(span);
    ASSERT_TRUE(counters);
    EXPECT_FALSE(is_shenandoah(*counters));
}

}  // namespace
}  // namespace oomsentry
