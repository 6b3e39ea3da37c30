#pragma once

#include <string_view>

#include "io/fixed_line.hpp"
#include "jvm/jvmti.hpp"

namespace oomsentry {

// The JVM TI ResourceExhausted flag bits, which an event carries unchanged.
inline constexpr jint OOM_ERROR = JVMTI_RESOURCE_EXHAUSTED_OOM_ERROR;
inline constexpr jint JAVA_HEAP = JVMTI_RESOURCE_EXHAUSTED_JAVA_HEAP;
inline constexpr jint THREADS = JVMTI_RESOURCE_EXHAUSTED_THREADS;

// Who saw the exhaustion: the JVM, or one of the agent's own watches.
enum class EventSource { jvm, gc_watch, container_watch };

// One exhaustion, as the actions see it. Built in place, without allocating:
// native memory may be what ran out. Lives only while the event is handled:
// the JVM's description is the JVM's own text, valid for its callback alone.
class Event {
public:
    // The JVM's event: its flag word and its description ("Java heap space",
    // "Metaspace", "Requested array size exceeds VM limit"), which may be null.
    static Event from_jvm(jint flags, const char* description);
    // A watch's event, with the line it found the exhaustion by.
    static Event from_gc_watch(std::string_view line);
    static Event from_container_watch(std::string_view line);

    EventSource source() const { return source_; }
    // The JVM's flag word; none of the bits for a watch's event but the GC
    // watch's heap.
    jint flags() const { return flags_; }
    bool oom_error() const { return (flags_ & OOM_ERROR) != 0; }
    bool heap() const { return (flags_ & JAVA_HEAP) != 0; }
    bool threads() const { return (flags_ & THREADS) != 0; }
    // Near the container's memory limit, where the kernel may end the process
    // any moment and a full collection's native memory may be what does it.
    bool near_container_limit() const { return source_ == EventSource::container_watch; }
    // The JVM's own words for what ran out; empty for a watch's event.
    std::string_view description() const { return description_; }

    // The event's line, without the blank line before it or a line feed.
    std::string_view line() const { return line_.view(); }
    // The line that says what ran out in the JVM's own words where the flags
    // name nothing ("Resource exhaustion event: Metaspace."); else the line.
    std::string_view summary_line() const { return summary_.view().empty() ? line() : summary_.view(); }
    // The memory report's name for the area that ran out: "Metaspace" and
    // "Compressed Class Space" by the JVM's description, else "Heap memory".
    std::string_view area() const;

private:
    static constexpr std::size_t LINE_CAPACITY = 512;

    Event(EventSource source, jint flags) : source_(source), flags_(flags) {}

    EventSource source_;
    jint flags_;
    std::string_view description_;
    FixedLine<LINE_CAPACITY> line_;
    // Only where it says more than the line.
    FixedLine<LINE_CAPACITY> summary_;
};

}  // namespace oomsentry
