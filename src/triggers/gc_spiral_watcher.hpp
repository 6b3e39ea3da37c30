#pragma once

#include "base/err.hpp"
#include "jvm/env.hpp"
#include "jvm/env_jni.hpp"
#include "triggers/exhaustion_sink.hpp"
#include "triggers/gc_spiral_decision.hpp"

namespace oomsentry {

// How long after VMInit the watch takes its first look: the JVM's start-up,
// and a short-lived JVM's whole life, are over by then.
inline constexpr long GC_WATCH_FIRST_LOOK_MS = 1000;
// How often it looks: often enough to see the heap low after the collections
// of a concurrent collector, whose heap fills again between them.
inline constexpr long GC_WATCH_PERIOD_MS = 200;

// Starts the agent thread that watches the collector and hands a spiral to
// the sink. The thread and all it keeps are made now (its Thread object, its
// monitor) or at its first look (the counters, the samples' memory; the
// concurrent collectors' beans, looked up then, whatever the heap holds, and
// again at each look until found): at the spiral nothing is created. A watch
// that cannot see what it needs (no shared performance counters) ends at its
// first look. The JVM's reason when no thread could be started.
Result<> start_gc_spiral_watch(GcSpiralLimits limits, ExhaustionSink& sink, const env::JvmTiEnv& jvmti,
                               const env::JniEnv& jni);

}  // namespace oomsentry
