#pragma once

#include <atomic>
#include <cstdint>

#include "jvm/env_jni.hpp"
#include "base/err.hpp"

namespace oomsentry {

// The size of the reserve for a JVM whose heap may grow to max_heap bytes.
std::int64_t reserve_bytes(std::int64_t max_heap);

// The size of the reserve taken as soon as the VM has initialised, until the
// warm-up takes the whole one: room for an event's own lookups (class loading,
// bean creation), which took up to 512 KiB (JDK 25's G1, a heap of 1 MiB
// arrays). ZGC gives an array above 2 MiB a 4 MiB page of its own; with 1 MiB
// it lost the report in 2 of 20 runs of a cache that leaks from the start.
// Touching each MiB costs about a millisecond, which is why it is not the
// whole reserve.
std::int64_t early_reserve_bytes(std::int64_t max_heap);

// The heap as java.lang.Runtime sees it.
struct HeapFigures {
    std::int64_t max;
    std::int64_t used;
};
Result<HeapFigures> heap_figures(const env::JniEnv& jni);

// Whether the agent's thread takes the whole reserve and warms up, half a
// second in; the early reserve, taken before, stays either way. An application
// that has filled half its heap this early is on its way to exhaustion:
// taking more from it would only hasten that, a class whose
// initialisation fails for want of memory stays unusable (to the application
// too), and an allocation that fails on the agent's thread makes the JVM post
// an event of its own.
bool worth_preparing(const HeapFigures& heap);

// A Java array that only the agent references, held from start-up until the
// actions run, so that the heap still has room for their own Java calls when
// the application has filled it: once the reference is deleted the collector
// can give that room back.
//
// The allocations run on the agent's own thread, one after the other, and
// release on an event's, at most once; whichever comes second cleans up after
// the first.
class HeapReserve {
public:
    // Allocates the early array; nothing is kept when release came first.
    Result<> allocate_early(const env::JniEnv& jni, std::int64_t max_heap);
    // Allocates the whole array, sized by the JVM's maximum heap, in place of
    // a smaller one; nothing is kept when release came first.
    Result<> allocate(const env::JniEnv& jni, std::int64_t max_heap);
    // Deletes the reference; the array is garbage from then on.
    void release(const env::JniEnv& jni);

    bool held() const;
    std::int64_t size() const { return size_.load(std::memory_order_relaxed); }

private:
    Result<> take(const env::JniEnv& jni, std::int64_t bytes);

    // The agent thread allocates, an event's thread releases, without a
    // lock between them: atomics.
    std::atomic<jobject> array_{nullptr};
    std::atomic<std::int64_t> size_{0};
};

}  // namespace oomsentry
