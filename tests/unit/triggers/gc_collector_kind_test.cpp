/*
 * Builds a block of performance counters for each case and checks which collector kind is derived
 * from the policy name, or from its absence.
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
        // A fresh block for each case keeps one case's policy counters out of the next. The time
        // counter is there in all of them, so the last case lacks only the policy, not counters
        // altogether.
        PerfCounterBlock block;
        block.add("sun.gc.collector.0.time", 'J', 0);
        if (c.policy) block.add_text("sun.gc.policy.name", *c.policy).add("sun.gc.policy.collectors", 'J', 2);
        auto span = block.span();
        auto counters = PerfCounters::over(span);
        ASSERT_TRUE(counters);
        EXPECT_EQ(collector_kind(*counters), c.kind) << c.policy.value_or("none");
    }
}

}  // namespace
}  // namespace oomsentry
