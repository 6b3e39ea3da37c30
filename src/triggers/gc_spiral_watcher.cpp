#include "triggers/gc_spiral_watcher.hpp"

#include <chrono>
#include <memory>
#include <string>

#include "actions/action.hpp"
#include "jvm/agent_thread.hpp"
#include "triggers/gc_beans.hpp"
#include "triggers/gc_spiral_line.hpp"
#include "triggers/perf_counters.hpp"

namespace oomsentry {

namespace {

// The space that keeps what lives long: the old generation, or the one space
// of ZGC's and Shenandoah's heap, which the counters list as generation 1.
struct OldSpace {
    const volatile std::int64_t* used;
    const volatile std::int64_t* max;

    double percent() const {
        std::int64_t limit = *max;
        return limit > 0 ? 100.0 * static_cast<double>(*used) / static_cast<double>(limit) : 0.0;
    }
};

Result<OldSpace> find_old_space() {
    auto mapping = own_perf_data_mapping();
    if (!mapping) return fail(mapping.error());
    auto counters = PerfCounters::over(*mapping);
    if (!counters) return fail(counters.error());
    OldSpace space{counters->find("sun.gc.generation.1.space.0.used"),
                   counters->find("sun.gc.generation.1.maxCapacity")};
    if (space.used == nullptr || space.max == nullptr) {
        return fail(Error::unavailable("the JVM's performance counters show no old generation"));
    }
    return space;
}

struct WatchWork {
    GcSpiralLimits limits;
    ExhaustionSink& sink;
    GcLookupGate may_look_up;
};

std::int64_t ms_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

void watch(env::AgentThread& thread, WatchWork& work) {
    const env::JniEnv& jni = thread.jni();
    constexpr std::chrono::milliseconds period(GC_WATCH_PERIOD_MS);
    auto start = std::chrono::steady_clock::now();
    bool may_look = !work.may_look_up;
    bool waited = thread.poll_every(start + std::chrono::milliseconds(GC_WATCH_FIRST_LOOK_MS), period, [&] {
        may_look = may_look || work.may_look_up(jni);
        return !may_look;
    });
    if (!waited) return;

    // Without the beans or the counters the watch sees nothing and ends;
    // the JVM's own event still comes.
    auto beans = GcBeans::look_up(jni);
    if (!beans) return;
    auto old_space = find_old_space();
    if (!old_space) return;
    // Serial's and Parallel's old generation is a fixed share of the heap.
    bool whole_heap = static_cast<double>(*old_space->max) >= 0.95 * static_cast<double>(beans->max_heap_bytes());
    GcSpiralDecision decision(work.limits, GC_WATCH_PERIOD_MS);

    (void)thread.poll_every(std::chrono::steady_clock::now(), period, [&] {
        auto gc_ms = beans->collection_time_ms(jni);
        if (gc_ms) {
            GcSample sample{ms_since(start), *gc_ms, old_space->percent()};
            if (auto spiral = decision.add(sample)) {
                GcSpiralLine line;
                describe_spiral(line, *spiral, whole_heap);
                work.sink.on_exhaustion(thread.jni_env(), JAVA_HEAP, line.view());
            }
        }
        return true;
    });
}

}  // namespace

bool start_gc_spiral_watch(GcSpiralLimits limits, ExhaustionSink& sink, const env::JvmTiEnv& jvmti,
                           const env::JniEnv& jni, GcLookupGate may_look_up) {
    auto work = std::make_shared<WatchWork>(WatchWork{limits, sink, std::move(may_look_up)});
    return env::start_agent_thread(jvmti, jni, "oomsentry GC watch", JVMTI_THREAD_NORM_PRIORITY,
                                   [work](env::AgentThread& thread) { watch(thread, *work); })
        .has_value();
}

}  // namespace oomsentry
