// What an event tells the actions: the JVM's flags unchanged, and what ran out.

#include <gtest/gtest.h>

#include <string>

#include "actions/event.hpp"

namespace oomsentry {
namespace {

struct JvmEventCase {
    jint flags;
    const char* description;
    std::string line;
    std::string summary_line;
    std::string area;
};

void PrintTo(const JvmEventCase& c, std::ostream* os) {
    *os << "flags " << c.flags << ", " << (c.description ? c.description : "no description");
}

class JvmEvent : public ::testing::TestWithParam<JvmEventCase> {};

// The line is the flags' alone; where they name nothing, the summary says
// what ran out in the JVM's words, and the report's area follows the
// metaspace's two names.
TEST_P(JvmEvent, KeepsTheFlagsAndNamesWhatRanOut) {
    const auto& c = GetParam();
    Event event = Event::from_jvm(c.flags, c.description);
    EXPECT_EQ(event.flags(), c.flags);
    EXPECT_EQ(event.source(), EventSource::jvm);
    EXPECT_FALSE(event.near_container_limit());
    EXPECT_EQ(event.line(), c.line);
    EXPECT_EQ(event.summary_line(), c.summary_line);
    EXPECT_EQ(event.area(), c.area);
}

const std::string HEAP_LINE = "Resource exhaustion event: the JVM was unable to allocate memory from the heap.";
const std::string THREAD_LINE = "Resource exhaustion event: the JVM was unable to create a thread.";

INSTANTIATE_TEST_SUITE_P(
    Descriptions, JvmEvent,
    ::testing::Values(
        JvmEventCase{1 | 2, "Java heap space", HEAP_LINE, HEAP_LINE, "Heap memory"},
        JvmEventCase{1 | 4, "unable to create native thread: possibly out of memory", THREAD_LINE, THREAD_LINE,
                     "Heap memory"},
        JvmEventCase{1, "Metaspace", "Resource exhaustion event.", "Resource exhaustion event: Metaspace.",
                     "Metaspace"},
        JvmEventCase{1, "Compressed class space", "Resource exhaustion event.",
                     "Resource exhaustion event: Compressed class space.", "Compressed Class Space"},
        JvmEventCase{1, "Requested array size exceeds VM limit", "Resource exhaustion event.",
                     "Resource exhaustion event: Requested array size exceeds VM limit.", "Heap memory"},
        JvmEventCase{1, nullptr, "Resource exhaustion event.", "Resource exhaustion event.", "Heap memory"},
        JvmEventCase{1, "", "Resource exhaustion event.", "Resource exhaustion event.", "Heap memory"}));

TEST(WatchEvent, CarriesItsLineAndSaysWhereItCameFrom) {
    Event gc = Event::from_gc_watch("GC spiral event: 85% of the last 30 s collecting.");
    EXPECT_EQ(gc.source(), EventSource::gc_watch);
    EXPECT_TRUE(gc.heap());
    EXPECT_FALSE(gc.oom_error());
    EXPECT_EQ(gc.summary_line(), gc.line());
    Event container = Event::from_container_watch("Container memory event: 91% of the limit.");
    EXPECT_EQ(container.source(), EventSource::container_watch);
    EXPECT_TRUE(container.near_container_limit());
    EXPECT_EQ(container.flags(), 0);
    EXPECT_EQ(container.line(), "Container memory event: 91% of the limit.");
}

// Built in place: a description longer than the line's room is cut, never
// written past it.
TEST(JvmEventLine, ALongDescriptionIsCutToTheLinesRoom) {
    std::string description(2000, 'x');
    Event event = Event::from_jvm(1, description.c_str());
    EXPECT_LE(event.summary_line().size(), 512u);
    EXPECT_TRUE(event.summary_line().starts_with("Resource exhaustion event: xxx"));
}

}  // namespace
}  // namespace oomsentry
