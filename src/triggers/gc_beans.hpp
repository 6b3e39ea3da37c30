#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/err.hpp"
#include "jvm/env_jni.hpp"
#include "triggers/gc_spiral_decision.hpp"

namespace oomsentry {

// The collectors' beans whose time is wall time spent collecting: every
// GarbageCollectorMXBean but the pause counters of the concurrent collectors
// (ZGC, Shenandoah), whose pauses lie within the cycles their other beans time.
// Looked up once; reading them afterwards calls getCollectionTime and
// getCollectionCount, native methods that allocate nothing, and only after a
// new cycle the heap pools' getCollectionUsage, which allocates one small
// object: on a full heap it fails, leaves nothing pending, and the last
// figure stands until the next look.
class GcBeans {
public:
    static Result<GcBeans> look_up(const env::JniEnv& jni);

    // Milliseconds spent collecting since the JVM started, all beans summed.
    Result<jlong> collection_time_ms(const env::JniEnv& jni) const;

    // The time, and what the heap held when the last cycle ended (the figure
    // the JVM reports after each cycle: what it kept, and what was allocated
    // while it ran), in percent of the maximum heap; none before the first
    // cycle.
    Result<GcReading> read(const env::JniEnv& jni);

    // The heap's maximum as the JVM reports it (Runtime.maxMemory).
    jlong max_heap_bytes() const { return max_heap_bytes_; }

private:
    void delete_references(const env::JniEnv& jni);
    Result<jlong> collection_count(const env::JniEnv& jni) const;
    // The getter's value summed over the beans, those that do not know (-1) left out.
    Result<jlong> sum(const env::JniEnv& jni, env::Method<jlong()> getter) const;
    Result<double> heap_after_cycle_percent(const env::JniEnv& jni) const;

    std::vector<jobject> beans_;  // global references, kept for the JVM's life
    std::vector<jobject> pools_;  // the heap's memory pools but a young one, likewise
    env::Method<jlong()> get_collection_time_;
    env::Method<jlong()> get_collection_count_;
    env::Method<jobject()> get_collection_usage_;
    env::Method<jlong()> get_used_;
    jlong max_heap_bytes_ = 0;
    jlong cycles_seen_ = 0;
    std::optional<double> fill_;
};

}  // namespace oomsentry
