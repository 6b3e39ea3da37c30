#pragma once

#include "actions/reserve.hpp"
#include "jvm/perf_counters.hpp"

namespace oomsentry {

// The JVM's collector as its performance counters tell it: only the
// stop-the-world collectors (Serial, Parallel, G1) share a collection policy
// there, and G1 names itself in it. ZGC and Shenandoah share neither.
enum class CollectorKind { serial_or_parallel, g1, concurrent };

CollectorKind collector_kind(const PerfCounters& counters);

// Of the concurrent ones, Shenandoah names its collectors after itself.
bool is_shenandoah(const PerfCounters& counters);

// What this JVM's collector does with a freed array, which sizes the heap
// reserve. Without the counters, the choice that serves every collector.
FreedRoom collector_freed_room();

}  // namespace oomsentry
