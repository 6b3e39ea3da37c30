/*
 * Runs the heap histogram action against a fake JVM. A test fills a FakeHeap with classes and
 * objects and calls on_oom(); the action has the fake tag the classes and walk the heap, and the
 * table arrives in a recording output. Errors can be planted in either step to see that they come
 * back to the caller and leave the output empty.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agentcontroller/heaphistogram.hpp"
#include "env.hpp"
#include "output.hpp"

namespace oomsentry::agentcontroller {
namespace {

class RecordingOutput final : public Output {
public:
    Result<> write(std::string_view text) override {
        lines.emplace_back(text);
        return {};
    }
    std::vector<std::string> lines;
};

// What the fake JVM holds: its loaded classes and the objects of the live heap.
struct FakeHeap {
    // One entry per loaded class, so a signature may occur twice, as with two class loaders.
    std::vector<std::string> classes;
    struct Object {
        std::optional<std::size_t> klass;  // index into classes; none: loaded after tagging
        std::int64_t size;
    };
    std::vector<Object> objects;
    // When set, the step does its work first and then returns this error.
    std::optional<Error> tagging_error;
    std::optional<Error> walk_error;
    bool walked = false;
};

// Plays the JVM's side of the run: tagging must come before the walk, because the walk looks up
// each object's tag in tags_.
class FakeJvmTI final : public env::JvmTI {
public:
    explicit FakeJvmTI(FakeHeap& heap) : heap_(heap) {}
    Result<> on_resource_exhausted(env::ResourceExhaustedHandler) const override { return {}; }
    Result<> enable_object_tagging() const override { return {}; }
    Result<> tag_loaded_classes(heap::Tag& tagger) const override {
        // Each run tags anew, so tags from an earlier run must not stay in front of the new ones;
        // klass indexes this list.
        tags_.clear();
        for (const std::string& signature : heap_.classes) tags_.push_back(tagger.class_tag(signature));
        if (heap_.tagging_error) return fail(*heap_.tagging_error);
        return {};
    }
    Result<> traverse_live_heap(heap::Recorder& recorder) const override {
        heap_.walked = true;
        // An object whose class was loaded after tagging is reported with tag 0, as JVM TI does
        // for an untagged class.
        for (const auto& object : heap_.objects) recorder.record(object.klass ? tags_.at(*object.klass) : 0, object.size);
        // Fails only after all objects were recorded, so the action already holds counts that it
        // must not print.
        if (heap_.walk_error) return fail(*heap_.walk_error);
        return {};
    }

private:
    FakeHeap& heap_;
    // Mutable because the interface's methods are const, while the tags must last from tagging to
    // the walk.
    mutable std::vector<std::int64_t> tags_;
};

// Wires the action to its fakes. The action is declared last because it is built from heap, out
// and errors: members are constructed in declaration order and destroyed in reverse, so these
// outlive it.
struct Histogram {
    explicit Histogram(std::uint64_t max_entries = 10)
        : action(std::make_unique<FakeJvmTI>(heap), max_entries, out, errors) {}
    FakeHeap heap;
    RecordingOutput out;
    RecordingOutput errors;
    HeapHistogram action;
};

TEST(HeapHistogram, IsNamedHeapHistogram) {
    Histogram histogram;
    EXPECT_EQ(histogram.action.name(), "HeapHistogram");
}

TEST(HeapHistogram, PrintsTheLiveHeapLargestFirstUnderEveryKindOfExhaustion) {
    for (jint flags : {OOM_ERROR | JAVA_HEAP, OOM_ERROR | THREADS, THREADS, 0}) {
        SCOPED_TRACE(flags);
        Histogram histogram(2);
        histogram.heap.classes = {"Ljava/lang/String;", "[B", "Ljava/lang/String;", "[I"};
        // String has two classes, 0 and 2, whose three objects merge to 72 bytes. The 4096-byte
        // object has no tagged class and is left out despite its size, and "[I" with 16 bytes
        // falls outside the 2 entries.
        histogram.heap.objects = {{0, 24}, {1, 1040}, {2, 24}, {{}, 4096}, {3, 16}, {0, 24}};
        ASSERT_TRUE(histogram.action.on_oom(nullptr, flags).has_value());
        EXPECT_EQ(histogram.out.lines, (std::vector<std::string>{
                                           "| Instance Count | Total Bytes | Class Name         |\n",
                                           "| 1              | 1040        | [B                 |\n",
                                           "| 3              | 72          | Ljava/lang/String; |\n",
                                       }));
        EXPECT_TRUE(histogram.errors.lines.empty());
    }
}

// A loaded class without objects gets no row.
TEST(HeapHistogram, EmptyHeapStillPrintsTheHeader) {
    Histogram histogram;
    histogram.heap.classes = {"[B"};
    ASSERT_TRUE(histogram.action.on_oom(nullptr, OOM_ERROR | JAVA_HEAP).has_value());
    EXPECT_EQ(histogram.out.lines, std::vector<std::string>{"| Instance Count | Total Bytes | Class Name |\n"});
}

TEST(HeapHistogram, FailingTaggingOrWalkIsReturnedAndNothingPrinted) {
    for (bool tagging_fails : {true, false}) {
        SCOPED_TRACE(tagging_fails ? "tagging" : "walk");
        Histogram histogram;
        histogram.heap.classes = {"[B", "[I"};
        histogram.heap.objects = {{0, 16}, {1, 24}};
        Error error = tagging_fails ? Error::jvmti("JVMTI SetTag failed", 21)
                                    : Error::jvmti("JVMTI FollowReferences failed", 99);
        (tagging_fails ? histogram.heap.tagging_error : histogram.heap.walk_error) = error;

        auto printed = histogram.action.on_oom(nullptr, OOM_ERROR | JAVA_HEAP);
        ASSERT_FALSE(printed.has_value());
        EXPECT_EQ(to_string(printed.error()), to_string(error));
        // A tagging error must end the run before the heap is walked; a walk error can only come
        // after it.
        EXPECT_EQ(histogram.heap.walked, !tagging_fails);
        EXPECT_TRUE(histogram.out.lines.empty());
        EXPECT_TRUE(histogram.errors.lines.empty());
    }
}

TEST(HeapHistogram, EachRunStartsAfresh) {
    Histogram histogram;
    histogram.heap.classes = {"[B"};
    histogram.heap.objects = {{0, 16}};
    ASSERT_TRUE(histogram.action.on_oom(nullptr, JAVA_HEAP).has_value());
    ASSERT_TRUE(histogram.action.on_oom(nullptr, JAVA_HEAP).has_value());
    ASSERT_EQ(histogram.out.lines.size(), 4u);
    EXPECT_EQ(histogram.out.lines[1], histogram.out.lines[3]);
    EXPECT_EQ(histogram.out.lines[3], "| 1              | 16          | [B         |\n");
}

}  // namespace
}  // namespace oomsentry::agentcontroller
