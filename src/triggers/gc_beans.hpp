#pragma once

#include <string>
#include <vector>

#include "base/err.hpp"
#include "jvm/env_jni.hpp"

namespace oomsentry {

// The collectors' beans whose time is wall time spent collecting: every
// GarbageCollectorMXBean but the pause counters of the concurrent collectors
// (ZGC, Shenandoah), whose pauses lie within the cycles their other beans time.
// Looked up once, while the heap has room; reading them afterwards calls only
// getCollectionTime, a native method that allocates nothing.
class GcBeans {
public:
    static Result<GcBeans> look_up(const env::JniEnv& jni);

    // Milliseconds spent collecting since the JVM started, all beans summed.
    Result<jlong> collection_time_ms(const env::JniEnv& jni) const;

    // The heap's maximum as the JVM reports it (Runtime.maxMemory).
    jlong max_heap_bytes() const { return max_heap_bytes_; }

private:
    std::vector<jobject> beans_;  // global references, kept for the JVM's life
    env::Method<jlong()> get_collection_time_;
    jlong max_heap_bytes_ = 0;
};

}  // namespace oomsentry
