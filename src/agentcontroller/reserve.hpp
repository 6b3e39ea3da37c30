#pragma once

#include <atomic>
#include <cstdint>

#include "env_jni.hpp"
#include "err.hpp"

namespace oomsentry::agentcontroller {

// The size of the reserve for a JVM whose heap may grow to max_heap bytes.
std::int64_t reserve_bytes(std::int64_t max_heap);

// A Java array that only the agent references, held from start-up until the
// actions run, so that the heap still has room for their own Java calls when
// the application has filled it: once the reference is deleted the collector
// can give that room back.
//
// allocate runs on the agent's own thread and release on an event's, each at
// most once; whichever comes second cleans up after the first.
class HeapReserve {
public:
    // Allocates the array, sized by the JVM's maximum heap; nothing is kept
    // when release came first.
    Result<> allocate(const env::JniEnv& jni);
    // Deletes the reference; the array is garbage from then on.
    void release(const env::JniEnv& jni);

    bool held() const;
    std::int64_t size() const { return size_.load(std::memory_order_relaxed); }

private:
    std::atomic<jobject> array_{nullptr};
    std::atomic<std::int64_t> size_{0};
    std::atomic<bool> allocated_{false};
};

}  // namespace oomsentry::agentcontroller
