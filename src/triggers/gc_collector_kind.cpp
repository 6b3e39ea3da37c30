#include "triggers/gc_collector_kind.hpp"

namespace oomsentry {

CollectorKind collector_kind(const PerfCounters& counters) {
    if (counters.find("sun.gc.policy.collectors") == nullptr) return CollectorKind::concurrent;
    return counters.find_text("sun.gc.policy.name") == "GarbageFirst" ? CollectorKind::g1
                                                                       : CollectorKind::serial_or_parallel;
}

bool is_shenandoah(const PerfCounters& counters) {
    auto name = counters.find_text("sun.gc.collector.0.name");
    return name && name->starts_with("Shenandoah");
}

}  // namespace oomsentry
