#include "triggers/gc_spiral_watcher.hpp"

#include <chrono>
#include <memory>
#include <string>

#include "actions/action.hpp"
#include "jvm/jvmti_call.hpp"
#include "triggers/monitor_timer.hpp"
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
    jrawMonitorID monitor;
    GcLookupGate may_look_up;
};

std::int64_t ms_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

void watch(jvmtiEnv* jvmti, JNIEnv* jni_env, WatchWork& work) {
    env::JniEnv jni(jni_env);
    MonitorTimer timer(jvmti, work.monitor);
    auto start = std::chrono::steady_clock::now();
    auto look = start + std::chrono::milliseconds(GC_WATCH_FIRST_LOOK_MS);
    if (!timer.sleep_until(look)) return;
    while (work.may_look_up && !work.may_look_up(jni)) {
        look += std::chrono::milliseconds(GC_WATCH_PERIOD_MS);
        if (!timer.sleep_until(look)) return;
    }

    // Without the beans or the counters the watch sees nothing and ends;
    // the JVM's own event still comes.
    auto beans = GcBeans::look_up(jni);
    if (!beans) return;
    auto old_space = find_old_space();
    if (!old_space) return;
    // Serial's and Parallel's old generation is a fixed share of the heap.
    bool whole_heap = static_cast<double>(*old_space->max) >= 0.95 * static_cast<double>(beans->max_heap_bytes());
    GcSpiralDecision decision(work.limits, GC_WATCH_PERIOD_MS);

    auto due = std::chrono::steady_clock::now();
    while (true) {
        auto gc_ms = beans->collection_time_ms(jni);
        if (gc_ms) {
            GcSample sample{ms_since(start), *gc_ms, old_space->percent()};
            if (auto spiral = decision.add(sample)) {
                GcSpiralLine line;
                describe_spiral(line, *spiral, whole_heap);
                work.sink.on_exhaustion(jni_env, JAVA_HEAP, line.view());
            }
        }
        due += std::chrono::milliseconds(GC_WATCH_PERIOD_MS);
        // After a long stall (a collection holds this thread too) the next
        // look is one period on, not a burst to catch up.
        auto now = std::chrono::steady_clock::now();
        if (due < now) due = now + std::chrono::milliseconds(GC_WATCH_PERIOD_MS);
        if (!timer.sleep_until(due)) return;
    }
}

void JNICALL gc_watch_thread(jvmtiEnv* jvmti, JNIEnv* jni_env, void* arg) {
    std::unique_ptr<WatchWork> work(static_cast<WatchWork*>(arg));
    env::mark_agent_thread();
    try {
        watch(jvmti, jni_env, *work);
    } catch (...) {
        // Out of native memory: the watch ends, the JVM's own event remains.
    }
}

}  // namespace

bool start_gc_spiral_watch(GcSpiralLimits limits, ExhaustionSink& sink, const env::JvmTiEnv& jvmti,
                           const env::JniEnv& jni, GcLookupGate may_look_up) {
    jrawMonitorID monitor = nullptr;
    if (!env::call_jvmti(jvmti.raw(), &jvmtiInterface_1_::CreateRawMonitor, "CreateRawMonitor", "oomsentry GC watch",
                         &monitor)) {
        return false;
    }
    auto thread_class = jni.find_class("java/lang/Thread");
    if (!thread_class) return false;
    auto constructor = jni.get_method_id(*thread_class, "<init>", "(Ljava/lang/String;)V");
    if (!constructor) return false;
    auto thread = jni.new_object_with_cstring(*thread_class, *constructor, "oomsentry GC watch");
    if (!thread) return false;
    auto work = std::make_unique<WatchWork>(WatchWork{limits, sink, monitor, std::move(may_look_up)});
    auto* arg = work.get();
    if (!jvmti.run_agent_thread(static_cast<jthread>(*thread), &gc_watch_thread, arg, JVMTI_THREAD_NORM_PRIORITY)) {
        return false;
    }
    (void)work.release();  // the thread's now
    return true;
}

}  // namespace oomsentry
