#pragma once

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
class HeapReserve {
public:
    // Allocates the array (once; a second call does nothing). The application
    // has not run yet, so the heap is nearly empty.
    Result<> allocate(const env::JniEnv& jni);
    // Deletes the reference; the array is garbage from then on. Nothing when
    // none is held.
    void release(const env::JniEnv& jni);

    bool held() const { return array_ != nullptr; }
    std::int64_t size() const { return size_; }

private:
    jobject array_ = nullptr;
    std::int64_t size_ = 0;
    bool allocated_ = false;
};

}  // namespace oomsentry::agentcontroller
