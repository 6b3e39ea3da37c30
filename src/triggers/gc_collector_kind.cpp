/*
 * Tells the collector's kind from the JVM's performance counters and turns it into what becomes of
 * a freed array's room, with own_page as the answer when the counters cannot be had.
 */
#include "triggers/gc_collector_kind.hpp"

namespace oomsentry {

CollectorKind collector_kind(const PerfCounters& counters) {
    if (counters.find("sun.gc.policy.collectors") == nullptr) return CollectorKind::concurrent;
    // A missing name compares unequal, so it counts as serial_or_parallel.
    return counters.find_text("sun.gc.policy.name") == "GarbageFirst" ? CollectorKind::g1
                                                                       : CollectorKind::serial_or_parallel;
}

bool is_shenandoah(const PerfCounters& counters) {
    auto name = counters.find_text("sun.gc.collector.0.name");
    return name && name->starts_with("Shenandoah");
}

FreedRoom collector_freed_room() {
    auto mapping = own_perf_data_mapping();
    if (!mapping) return FreedRoom::own_page;
    auto counters = PerfCounters::over(*mapping);
    if (!counters) return FreedRoom::own_page;
    switch (collector_kind(*counters)) {
        case CollectorKind::serial_or_parallel: return FreedRoom::compacted;
        case CollectorKind::g1: return FreedRoom::regions;
        // Shenandoah gives an array larger than a region regions of its own,
        // freed at once, as G1 does.
        case CollectorKind::concurrent: return is_shenandoah(*counters) ? FreedRoom::regions : FreedRoom::own_page;
    }
    // Each enumerator returns above; without a default there, a compiler can warn when a new kind
    // is left out.
    return FreedRoom::own_page;
}

}  // namespace oomsentry
