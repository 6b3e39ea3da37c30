#pragma once

#include "jvm/perf_counters.hpp"

namespace oomsentry {

// The JVM's collector as its performance counters tell it: only the
// stop-the-world collectors (Serial, Parallel, G1) share a collection policy
// there, and G1 names itself in it. ZGC and Shenandoah share neither.
enum class CollectorKind { serial_or_parallel, g1, concurrent };

CollectorKind collector_kind(const PerfCounters& counters);

// Of the concurrent ones, Shenandoah names its collectors after itself.
bool is_shenandoah(const PerfCounters& counters);

}  // namespace oomsentry
