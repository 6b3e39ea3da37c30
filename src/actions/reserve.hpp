#pragma once

#include <atomic>
#include <functional>
#include <optional>
#include <cstdint>

#include "jvm/env_jni.hpp"
#include "base/err.hpp"

namespace oomsentry {

// The size of the reserve for a JVM whose heap may grow to max_heap bytes.
std::int64_t reserve_bytes(std::int64_t max_heap);

// How the collector gives the room of a freed array back to new objects.
enum class FreedRoom {
    // At its next collection, whatever the array's size (Serial, Parallel).
    compacted,
    // In regions: an array over half a region has whole regions of its own,
    // freed at once (G1; Shenandoah, for an array larger than a region).
    regions,
    // Only from a page the array had to itself (ZGC gives an array above
    // 2 MiB a 4 MiB page of its own): the choice when the collector is not
    // known.
    own_page,
};

// The part of the reserve held strongly from the start: room for an event's
// own lookups (class loading, bean creation), and the only part left when the
// heap is really full. Those took up to 512 KiB (JDK 25's G1, a heap of 1 MiB
// arrays); G1 gets 1 MiB, as 512 KiB lost JDK 25's report to a leaking cache
// on a loaded machine. Under ZGC the page counts more than the bytes: with
// 1 MiB it lost the report in 2 of 20 runs of a cache that leaks from the
// start, with 2 MiB in none. Beyond that an array only costs the application:
// under Parallel at 32 MiB one of 1 to 3 MiB kept the JVM from its overhead
// limit for close to a minute, now and then or always.
std::int64_t early_reserve_bytes(std::int64_t max_heap, FreedRoom room);

// The heap as java.lang.Runtime sees it.
struct HeapFigures {
    std::int64_t max;
    std::int64_t used;
    std::int64_t committed;
};

// java.lang.Runtime's heap getters, natives that need no room in the heap.
// The runtime is a local reference of the lookup's frame, or the global one
// that kept() makes, for a caller that reads them for the JVM's whole life.
class HeapGetters {
public:
    static Result<HeapGetters> look_up(const env::JniEnv& jni);
    Result<HeapFigures> read(const env::JniEnv& jni) const;
    // The same getters on a global reference to the runtime, never deleted.
    Result<HeapGetters> kept(const env::JniEnv& jni) const;

private:
    jobject runtime_ = nullptr;
    env::Method<jlong()> max_, total_, free_;
};

// One lookup and one read, in the caller's frame.
Result<HeapFigures> heap_figures(const env::JniEnv& jni);

// Whether the agent's thread takes the whole reserve and warms up, half a
// second in; the early reserve, taken before, stays either way. An application
// that has filled half its heap this early is on its way to exhaustion:
// taking more from it would only hasten that, a class whose
// initialisation fails for want of memory stays unusable (to the application
// too), and an allocation that fails on the agent's thread makes the JVM post
// an event of its own.
bool worth_preparing(const HeapFigures& heap);

// Java arrays that only the agent references, held from start-up until the
// actions run, so that the heap still has room for their own Java calls when
// the application has filled it: once the references are deleted the
// collector can give that room back. The early part is held strongly; the
// rest of the whole reserve through a java.lang.ref.SoftReference, which the
// collector clears before it would throw OutOfMemoryError: that room goes
// back to an application that needs it, and serves only the events that come
// while the heap still has room (the agent's own watches).
//
// The allocations run on the agent's own thread, one after the other, and
// release on an event's, at most once; whichever comes second cleans up after
// the first.
class HeapReserve {
public:
    // Before the first allocation: how the collector frees an array's room,
    // which the early part's size follows. Asked once, on the agent's thread
    // at its first allocation rather than on the JVM's start path: it reads
    // /proc/self/maps and the JVM's performance counters.
    void find_freed_room_with(std::function<FreedRoom()> find) { find_room_ = std::move(find); }

    // Allocates the early array; nothing is kept when release came first.
    Result<> allocate_early(const env::JniEnv& jni, std::int64_t max_heap);
    // Allocates the rest of the whole reserve, sized by the JVM's maximum heap,
    // held softly; nothing is kept when release came first or there is no rest.
    Result<> allocate(const env::JniEnv& jni, std::int64_t max_heap);
    // Allocates an early array of exactly that many bytes: a reserve of one
    // action's own, which that action releases when it needs the room.
    Result<> allocate_bytes(const env::JniEnv& jni, std::int64_t bytes);
    // Deletes the references; the arrays are garbage from then on.
    void release(const env::JniEnv& jni);

    // Whether the early array is held.
    bool held() const;
    // Whether the soft part was taken and not released (the collector may
    // have cleared it since).
    bool soft_held() const;
    std::int64_t size() const { return size_.load(std::memory_order_relaxed); }
    std::int64_t soft_size() const { return soft_size_.load(std::memory_order_relaxed); }

private:
    // Allocates an array of that many bytes into the slot, held by a global
    // reference to it or, when soft, to a SoftReference to it.
    Result<> take(const env::JniEnv& jni, std::atomic<jobject>& slot, std::int64_t bytes, bool soft);
    Result<jobject> soft_reference_to(const env::JniEnv& jni, jobject array);

    // The room, found at the first allocation; both run on the agent thread.
    FreedRoom room();

    std::function<FreedRoom()> find_room_;  // set before the agent thread starts
    std::optional<FreedRoom> room_;
    // The agent thread allocates, an event's thread releases, without a
    // lock between them: atomics.
    std::atomic<jobject> array_{nullptr};
    std::atomic<jobject> soft_{nullptr};  // the SoftReference
    std::atomic<std::int64_t> size_{0};
    std::atomic<std::int64_t> soft_size_{0};
};

}  // namespace oomsentry
