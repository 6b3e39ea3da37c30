#pragma once

#include <string>
#include <vector>

#include "actions/memory_usage.hpp"
#include "jvm/perf_counters.hpp"

namespace oomsentry {

// A memory area as the JVM's performance counters hold it.
struct CounterArea {
    std::string name;
    UsageValues usage;
};

// The heap's spaces ("eden (young generation)", "old (old generation)", by
// the counters' own names). The JVM updates these at each collection, so
// they are the figures of the last one: on a heap that is full, a moment ago.
// Reading them calls nothing in the JVM and needs no room in its heap. Spaces
// the counters do not hold in full are left out. Not the metaspace's: its
// counters give the space reserved as its max, not -XX:MaxMetaspaceSize, so
// its hint would never come.
std::vector<CounterArea> counter_areas(const PerfCounters& counters);

}  // namespace oomsentry
