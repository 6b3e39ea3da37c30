#pragma once

#include <cstdint>
#include <optional>

#include "base/err.hpp"

#include "triggers/gc_spiral_decision.hpp"
#include "jvm/perf_counters.hpp"

namespace oomsentry {

// Serial's, Parallel's and G1's collection time and the fill of their old
// space after a collection, read from the JVM's performance counters: loads
// from memory, no Java, so the watch sees them from its first look whatever
// the heap holds. The concurrent collectors (ZGC, Shenandoah) share neither
// their cycles' time nor what a cycle left there; for them, none.
class CounterGauge {
public:
    static Result<CounterGauge> over(const PerfCounters& counters);

    // The collection time so far, and the heap's fill after its last
    // collection. G1's: its old space, whose counters change only at its
    // pauses (and for a humongous object), so they always show what the last
    // pause left. Serial's and Parallel's: the whole heap, young and old, as
    // the last full collection left it (their old generation is two thirds of
    // the heap, so a live set above that reads it 100% full however much room
    // the heap has left); their counters follow the spaces as they fill, so
    // they count only when read after a full collection that no young one has
    // followed yet.
    GcReading read();

private:
    struct Collector {
        const volatile std::int64_t* time = nullptr;  // in ticks
        const volatile std::int64_t* invocations = nullptr;
        const volatile std::int64_t* last_entry = nullptr;
        const volatile std::int64_t* last_exit = nullptr;
    };
    static Collector collector(const PerfCounters& counters, int index);
    double old_percent() const;
    double heap_percent() const;

    Collector young_;
    Collector full_;
    Collector concurrent_pauses_;  // G1's remark and cleanup; absent elsewhere
    const volatile std::int64_t* ticks_per_second_ = nullptr;
    const volatile std::int64_t* old_used_ = nullptr;
    const volatile std::int64_t* old_max_ = nullptr;
    // Serial's and Parallel's young generation: eden and the two survivor
    // spaces, the second empty between collections (the JVM leaves it out of
    // the heap's maximum).
    const volatile std::int64_t* young_used_[3] = {};
    const volatile std::int64_t* young_max_ = nullptr;
    const volatile std::int64_t* to_space_max_ = nullptr;
    bool g1_ = false;
    std::int64_t full_seen_ = 0;
    std::optional<double> fill_;
};

}  // namespace oomsentry
