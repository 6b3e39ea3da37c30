/*
 * Puts the text of an event together when it is created, so that the actions only read it. The
 * JVM's flags choose the wording of its line, while the watches bring their own.
 */
#include "actions/event.hpp"

namespace oomsentry {

namespace {

// The out-of-memory bit alone gives an empty suffix, which from_jvm() takes as the sign that the
// flags name nothing.
std::string_view flag_suffix(jint flags) {
    bool heap = (flags & JAVA_HEAP) != 0;
    bool threads = (flags & THREADS) != 0;
    if (heap && threads) return ": the JVM was unable to allocate memory from the heap and create a thread";
    if (heap) return ": the JVM was unable to allocate memory from the heap";
    if (threads) return ": the JVM was unable to create a thread";
    return "";
}

}  // namespace

Event Event::from_jvm(jint flags, const char* description) {
    Event event(EventSource::jvm, flags);
    // A string view must not be built from a null pointer, so the description then stays empty.
    if (description != nullptr) event.description_ = description;
    std::string_view suffix = flag_suffix(flags);
    event.line_ << "Resource exhaustion event" << suffix << ".";
    if (suffix.empty() && !event.description_.empty()) {
        event.summary_ << "Resource exhaustion event: " << event.description_ << ".";
    }
    return event;
}

Event Event::from_gc_watch(std::string_view line) {
    Event event(EventSource::gc_watch, JAVA_HEAP);
    event.line_ << line;
    return event;
}

Event Event::from_container_watch(std::string_view line) {
    // With no flags set, heap() and threads() are both false for this event.
    Event event(EventSource::container_watch, 0);
    event.line_ << line;
    return event;
}

std::string_view Event::area() const {
    // The JVM's metaspace says which of its two spaces is full in these words.
    if (description_ == "Metaspace") return "Metaspace";
    if (description_ == "Compressed class space") return "Compressed Class Space";
    return "Heap memory";
}

}  // namespace oomsentry
