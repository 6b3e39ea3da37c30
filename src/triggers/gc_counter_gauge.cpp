/*
 * Resolves the collector's performance counters to pointers once, when the gauge is made, and from
 * then on gets each reading by loading through them. A concurrent collector or a missing counter
 * that is needed makes no gauge, so a reading tests only the one optional pointer. G1's fill is
 * computed at every look; for the others it is renewed only after a full collection that nothing
 * has followed, and fill_ holds it in between. The counters' memory must stay mapped as long as
 * the gauge is used.
 */
#include "triggers/gc_counter_gauge.hpp"

#include <string>

#include "triggers/gc_collector_kind.hpp"

namespace oomsentry {

namespace {

// collector_counter(1, "time") gives "sun.gc.collector.1.time".
std::string collector_counter(int index, const char* what) {
    return "sun.gc.collector." + std::to_string(index) + "." + what;
}

}  // namespace

// A counter that is not there leaves a null pointer; the caller decides whether it can do without.
CounterGauge::Collector CounterGauge::collector(const PerfCounters& counters, int index) {
    return Collector{counters.find(collector_counter(index, "time")),
                     counters.find(collector_counter(index, "invocations")),
                     counters.find(collector_counter(index, "lastEntryTime")),
                     counters.find(collector_counter(index, "lastExitTime"))};
}

Result<CounterGauge> CounterGauge::over(const PerfCounters& counters) {
    CollectorKind kind = collector_kind(counters);
    if (kind == CollectorKind::concurrent) {
        return fail(
            Error::unavailable("the JVM's collector shares no collection policy in its performance counters"));
    }
    CounterGauge gauge;
    gauge.young_ = collector(counters, 0);
    gauge.full_ = collector(counters, 1);
    // May be absent, so it is not checked below; its time is added only where it exists.
    gauge.concurrent_pauses_ = collector(counters, 2);
    gauge.ticks_per_second_ = counters.find("sun.os.hrt.frequency");
    gauge.old_used_ = counters.find("sun.gc.generation.1.space.0.used");
    gauge.old_max_ = counters.find("sun.gc.generation.1.maxCapacity");
    for (const Collector* c : {&gauge.young_, &gauge.full_}) {
        if (c->time == nullptr || c->invocations == nullptr || c->last_entry == nullptr || c->last_exit == nullptr) {
            return fail(Error::unavailable("the JVM's performance counters show no young and full collector"));
        }
    }
    // The frequency's value is checked too, as each reading divides by it.
    if (gauge.ticks_per_second_ == nullptr || *gauge.ticks_per_second_ <= 0 || gauge.old_used_ == nullptr ||
        gauge.old_max_ == nullptr) {
        return fail(Error::unavailable("the JVM's performance counters show no clock or no old generation"));
    }
    gauge.g1_ = kind == CollectorKind::g1;
    // The young generation's pointers stay null for G1, so heap_percent must not be called then;
    // read branches on g1_ before it gets there.
    if (gauge.g1_) return gauge;
    for (int i = 0; i < 3; ++i) {
        gauge.young_used_[i] = counters.find("sun.gc.generation.0.space." + std::to_string(i) + ".used");
        if (gauge.young_used_[i] == nullptr) {
            return fail(Error::unavailable("the JVM's performance counters show no young generation"));
        }
    }
    gauge.young_max_ = counters.find("sun.gc.generation.0.maxCapacity");
    gauge.to_space_max_ = counters.find("sun.gc.generation.0.space.2.maxCapacity");
    if (gauge.young_max_ == nullptr || gauge.to_space_max_ == nullptr) {
        return fail(Error::unavailable("the JVM's performance counters show no young generation"));
    }
    return gauge;
}

double CounterGauge::old_percent() const {
    std::int64_t limit = *old_max_;
    return limit > 0 ? 100.0 * static_cast<double>(*old_used_) / static_cast<double>(limit) : 0.0;
}

double CounterGauge::heap_percent() const {
    // With a young maximum of 300 MB, an old one of 700 MB and a survivor space of 30 MB the limit
    // is 970 MB; 485 MB in use is then 50%.
    std::int64_t limit = *young_max_ + *old_max_ - *to_space_max_;
    std::int64_t used = *young_used_[0] + *young_used_[1] + *young_used_[2] + *old_used_;
    return limit > 0 ? 100.0 * static_cast<double>(used) / static_cast<double>(limit) : 0.0;
}

GcReading CounterGauge::read() {
    std::int64_t ticks = *young_.time + *full_.time;
    if (concurrent_pauses_.time != nullptr) ticks += *concurrent_pauses_.time;
    // 2,500,000,000 ticks at 1,000,000,000 a second give 2500 ms. The product is taken in double
    // because ticks times 1000 could overflow 64 bits.
    std::int64_t gc_ms = static_cast<std::int64_t>(static_cast<double>(ticks) * 1000.0 /
                                                   static_cast<double>(*ticks_per_second_));
    if (g1_) return GcReading{gc_ms, old_percent()};

    // Read the exit before the space, and the space before checking that no
    // collection began since: then the figure is what the full one left.
    std::int64_t full_count = *full_.invocations;
    std::int64_t full_exit = *full_.last_exit;
    double percent = heap_percent();
    // With the full collection's exit at 900, a young entry at 850 keeps the figure and one at 950
    // drops it. While a full collection runs, its own entry lies after the previous exit, so that
    // fails too.
    bool quiet_since = *young_.last_entry < full_exit && *full_.last_entry < full_exit &&
                       *full_.invocations == full_count;
    // A count is marked as seen only with its figure, so a full collection met at a bad moment is
    // tried again at the next look.
    if (full_count != full_seen_ && quiet_since) {
        full_seen_ = full_count;
        fill_ = percent;
    }
    return GcReading{gc_ms, fill_};
}

}  // namespace oomsentry
