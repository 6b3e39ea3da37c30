#include "triggers/gc_spiral_watcher.hpp"

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "actions/action.hpp"
#include "jvm/agent_thread.hpp"
#include "triggers/gc_beans.hpp"
#include "triggers/gc_counter_gauge.hpp"
#include "triggers/gc_spiral_line.hpp"
#include "jvm/perf_counters.hpp"

namespace oomsentry {

namespace {

struct WatchWork {
    GcSpiralLimits limits;
    ExhaustionSink& sink;
};

std::int64_t ms_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

// What the watch reads: the counters for the stop-the-world collectors, no
// Java at all; the beans for the concurrent ones, whose counters hold neither
// their cycles' time nor what a cycle left.
class Gauge {
public:
    // None without the JVM's shared counters: the watch then ends.
    static std::optional<Gauge> find() {
        auto mapping = own_perf_data_mapping();
        if (!mapping) return std::nullopt;
        auto counters = PerfCounters::over(*mapping);
        if (!counters) return std::nullopt;
        Gauge gauge;
        if (auto found = CounterGauge::over(*counters)) gauge.counters_ = std::move(*found);
        return gauge;
    }

    // None while the beans have yet to be found, or a figure cannot be read.
    std::optional<GcReading> read(const env::JniEnv& jni) {
        if (counters_) return counters_->read();
        if (!beans_) {
            // Looked up at once, and again at each look until found: a
            // lookup that fails for want of room leaves nothing pending.
            auto found = GcBeans::look_up(jni);
            if (!found) return std::nullopt;
            beans_ = std::move(*found);
        }
        auto reading = beans_->read(jni);
        if (!reading) return std::nullopt;
        return *reading;
    }

private:
    std::optional<CounterGauge> counters_;
    std::optional<GcBeans> beans_;
};

void watch(env::AgentThread& thread, WatchWork& work) {
    const env::JniEnv& jni = thread.jni();
    constexpr std::chrono::milliseconds period(GC_WATCH_PERIOD_MS);
    auto start = std::chrono::steady_clock::now();
    if (!thread.sleep_until(start + std::chrono::milliseconds(GC_WATCH_FIRST_LOOK_MS))) return;

    // Without the counters the watch sees nothing and ends; the JVM's own
    // event still comes.
    auto gauge = Gauge::find();
    if (!gauge) return;
    GcSpiralDecision decision(work.limits, GC_WATCH_PERIOD_MS);

    (void)thread.poll_every(std::chrono::steady_clock::now(), period, [&] {
        if (auto reading = gauge->read(jni)) {
            GcSample sample{ms_since(start), reading->gc_ms, reading->fill_percent};
            if (auto spiral = decision.add(sample)) {
                GcSpiralLine line;
                describe_spiral(line, *spiral);
                work.sink.on_exhaustion(thread.jni_env(), Event::from_gc_watch(line.view()));
            }
        }
        return true;
    });
}

}  // namespace

Result<> start_gc_spiral_watch(GcSpiralLimits limits, ExhaustionSink& sink, const env::JvmTiEnv& jvmti,
                               const env::JniEnv& jni) {
    auto work = std::make_shared<WatchWork>(WatchWork{limits, sink});
    return env::start_agent_thread(jvmti, jni, "oomsentry GC watch", JVMTI_THREAD_NORM_PRIORITY,
                                   [work](env::AgentThread& thread) { watch(thread, *work); });
}

}  // namespace oomsentry
