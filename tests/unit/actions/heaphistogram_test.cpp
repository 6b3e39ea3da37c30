/*
 * Drives the HeapHistogram action with out-of-memory events and checks the table it prints, the
 * steps it asks of the JVM and what it reports on failure. Histogram wires the action to a
 * FakeJvmTI, which logs calls into a FakeHeap and reads classes and objects from it, and to
 * RecordingOutputs that keep the printed text. A test fills the heap and arms any error first,
 * then calls on_oom and compares calls and lines. FrameJni logs local-frame calls into the same
 * list, so their order relative to the heap steps is checked too. The last test puts the real
 * JvmTiEnv over a fake function table instead.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "actions/heaphistogram.hpp"
#include "jvm/env.hpp"
#include "fakes/fake_jvmti_heap.hpp"
#include "io/output.hpp"
#include "fakes/events.hpp"

namespace oomsentry {
namespace {

// Keeps each write as an element of its own, so comparing lines also checks that a table row
// arrives whole, newline included, in a single write.
class RecordingOutput final : public Output {
public:
    Result<> write(std::string_view text) override {
        lines.emplace_back(text);
        return {};
    }
    std::vector<std::string> lines;
};

// What the fake JVM holds: its loaded classes and the objects of its heap,
// dead ones included until a collection drops them; and what was called.
struct FakeHeap {
    // JVM signatures, in tagging order. A signature listed twice stands for one class name defined
    // by two loaders: each entry is tagged separately, yet the table must show one row.
    std::vector<std::string> classes;
    struct Object {
        std::optional<std::size_t> klass;  // index into classes; none: loaded after tagging
        std::int64_t size;
        bool garbage = false;
    };
    std::vector<Object> objects;
    // An error set here makes its step fail after the call is logged. Tagging fails with the tags
    // already handed out, collection before any garbage is dropped, iteration after the objects
    // were recorded.
    std::optional<Error> tagging_error;
    std::optional<Error> collection_error;
    std::optional<Error> iteration_error;
    std::vector<std::string> calls;
};

// Holds the heap by reference, so the FakeHeap must outlive it. The interface's methods are const;
// the heap changes through the reference and the tags through a mutable member.
class FakeJvmTI final : public env::JvmTI {
public:
    explicit FakeJvmTI(FakeHeap& heap) : heap_(heap) {}
    Result<> enable_object_tagging() const override { return {}; }
    Result<> tag_loaded_classes(heap::Tag& tagger) const override {
        heap_.calls.emplace_back("tag");
        // Tags are rebuilt on each run and stay parallel to classes: tags_[i] belongs to
        // classes[i], which is how iterate_heap finds an object's tag from its klass index.
        tags_.clear();
        for (const std::string& signature : heap_.classes) tags_.push_back(tagger.class_tag(signature));
        if (heap_.tagging_error) return fail(*heap_.tagging_error);
        return {};
    }
    Result<> collect_garbage() const override {
        heap_.calls.emplace_back("collect");
        if (heap_.collection_error) return fail(*heap_.collection_error);
        // Erases from the test's own heap, so a second run on the same FakeHeap sees only the
        // survivors of the first.
        std::erase_if(heap_.objects, [](const FakeHeap::Object& object) { return object.garbage; });
        return {};
    }
    // Reports objects of untagged classes with tag 0 although the JVM leaves
    // them out: the histogram must not count them either way.
    Result<> iterate_heap(heap::Recorder& recorder) const override {
        heap_.calls.emplace_back("iterate");
        // The checked at() throws if an object's class index has no tag, as would happen if the
        // heap were walked before the classes were tagged.
        for (const auto& object : heap_.objects) recorder.record(object.klass ? tags_.at(*object.klass) : 0, object.size);
        // Failing only after the objects were recorded leaves the action with complete counts in
        // hand, which it still must not print.
        if (heap_.iteration_error) return fail(*heap_.iteration_error);
        return {};
    }

private:
    FakeHeap& heap_;
    mutable std::vector<std::int64_t> tags_;
};

// The heap and the outputs are declared before the action because its constructor is handed them:
// they are built first and destroyed last.
struct Histogram {
    // With the default, empty jvm_histogram the action counts the heap itself. The table goes to
    // the middle output; the two others share one recorder, so a line on either shows up in
    // errors.
    explicit Histogram(std::uint64_t max_entries = 10, JvmHistogram jvm_histogram = {})
        : action(std::make_unique<FakeJvmTI>(heap), max_entries, Outputs{errors, out, errors}, std::move(jvm_histogram)) {}
    FakeHeap heap;
    RecordingOutput out;
    RecordingOutput errors;
    HeapHistogram action;
};

// The JVM's own answer to GC.class_histogram, as a JvmHistogram gives it.
JvmHistogram answering(Result<std::optional<std::string>> answer, int* asked = nullptr) {
    // The lambda owns its answer and returns a copy, so it can be asked repeatedly. The counter is
    // only pointed to and must outlive the action.
    return [answer = std::move(answer), asked] {
        if (asked) ++*asked;
        return answer;
    };
}

// String has two rows, which must merge: 2 + 1 = 3 instances and 48 + 24 = 72 bytes. The text ends
// with the Total line, which the reader needs to accept the table as whole.
const std::string JVM_TABLE =
    " num     #instances         #bytes  class name (module)\n"
    "-------------------------------------------------------\n"
    "   1:             1           1040  [B (java.base@17.0.21.1)\n"
    "   2:             2             48  java.lang.String (java.base@17.0.21.1)\n"
    "   3:             1             24  java.lang.String (java.base@17.0.21.1)\n"
    "   4:             1             16  [I (java.base@17.0.21.1)\n"
    "Total             5           1128";

// Where the JVM answers, its rows are the table, named and ordered as the
// agent's own count prints them: the same class from two loaders is one row.
// The agent then tags, collects and walks nothing.
TEST(HeapHistogram, PrintsTheJvmsOwnHistogramWhereTheJvmAnswers) {
    int asked = 0;
    Histogram histogram(2, answering(std::optional<std::string>(JVM_TABLE), &asked));
    histogram.heap.classes = {"[B"};
    // This size is not in JVM_TABLE, so it would show in the output if the agent's count were
    // used.
    histogram.heap.objects = {{0, 99999}};
    ASSERT_TRUE(histogram.action.on_oom(nullptr, testing::jvm_event(OOM_ERROR | JAVA_HEAP)).has_value());
    EXPECT_EQ(asked, 1);
    EXPECT_TRUE(histogram.heap.calls.empty());
    // The JVM's java.lang.String comes out as the signature Ljava/lang/String;, and the last
    // column widens to its 18 characters.
    EXPECT_EQ(histogram.out.lines, (std::vector<std::string>{
                                       "\n| Instance Count | Total Bytes | Class Name         |\n",
                                       "| 1              | 1040        | [B                 |\n",
                                       "| 3              | 72          | Ljava/lang/String; |\n",
                                   }));
    EXPECT_TRUE(histogram.errors.lines.empty());
}

// No listener: the agent counts, without a word. A JVM that was asked and
// failed, or answered with what is not its table: one line says why, and the
// agent counts.
TEST(HeapHistogram, CountsItselfWhereTheJvmsHistogramCannotBeHad) {
    struct Case {
        const char* what;
        Result<std::optional<std::string>> answer;
        std::string note;  // none: no line
    };
    const Case cases[] = {
        {"no listener", std::optional<std::string>(), ""},
        {"the command failed", fail(Error::call("jcmd GC.class_histogram failed: status 1")),
         "HeapHistogram: jcmd GC.class_histogram failed: status 1; the agent counts the heap itself\n"},
        {"a cut table", std::optional<std::string>(JVM_TABLE.substr(0, JVM_TABLE.rfind("Total"))),
         "HeapHistogram: the JVM's class histogram cannot be read: line 6 \"   4:             1             16  [I "
         "(java.base@17.0.21.1)\" is the last, and no \"Total\" line came; the agent counts the heap itself\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Histogram histogram(10, answering(c.answer));
        histogram.heap.classes = {"[B"};
        // The JVM's table gives [B 1040 bytes; the 16 expected below can only come from the
        // agent's own count.
        histogram.heap.objects = {{0, 16}};
        ASSERT_TRUE(histogram.action.on_oom(nullptr, testing::jvm_event(OOM_ERROR | JAVA_HEAP)).has_value());
        EXPECT_EQ(histogram.heap.calls, (std::vector<std::string>{"tag", "collect", "iterate"}));
        EXPECT_EQ(histogram.out.lines, (std::vector<std::string>{
                                           "\n| Instance Count | Total Bytes | Class Name |\n",
                                           "| 1              | 16          | [B         |\n",
                                       }));
        EXPECT_EQ(histogram.errors.lines, c.note.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.note});
    }
}

TEST(HeapHistogram, IsNamedHeapHistogram) {
    Histogram histogram;
    EXPECT_EQ(histogram.action.name(), "HeapHistogram");
}

TEST(HeapHistogram, PrintsTheLiveHeapLargestFirstUnderEveryKindOfExhaustion) {
    // The flags must make no difference here, not even when none is set.
    for (jint flags : {OOM_ERROR | JAVA_HEAP, OOM_ERROR | THREADS, THREADS, 0}) {
        SCOPED_TRACE(flags);
        Histogram histogram(2);
        histogram.heap.classes = {"Ljava/lang/String;", "[B", "Ljava/lang/String;", "[I"};
        // Classes 0 and 2 share a name and merge into 3 instances of 24 bytes, 72 in total. The
        // 4096-byte object has no tagged class; counted, it would lead the table. The limit of two
        // drops [I.
        histogram.heap.objects = {{0, 24}, {1, 1040}, {2, 24}, {{}, 4096}, {3, 16}, {0, 24}};
        ASSERT_TRUE(histogram.action.on_oom(nullptr, testing::jvm_event(flags)).has_value());
        EXPECT_EQ(histogram.out.lines, (std::vector<std::string>{
                                           "\n| Instance Count | Total Bytes | Class Name         |\n",
                                           "| 1              | 1040        | [B                 |\n",
                                           "| 3              | 72          | Ljava/lang/String; |\n",
                                       }));
        EXPECT_TRUE(histogram.errors.lines.empty());
    }
}

// Near the container's limit the JVM's own collection can bring the kernel's
// kill: the histogram steps aside with its line and asks nothing of the JVM.
TEST(HeapHistogram, NearTheContainersLimitIsSkippedWithItsReason) {
    Histogram histogram;
    histogram.heap.classes = {"[B"};
    // Stepping aside counts as success, and the reason goes to the table's output, not to errors.
    ASSERT_TRUE(histogram.action.on_oom(nullptr, testing::container_event()).has_value());
    EXPECT_TRUE(histogram.heap.calls.empty());
    ASSERT_EQ(histogram.out.lines.size(), 1u);
    EXPECT_TRUE(histogram.out.lines[0].starts_with("\nHeap histogram skipped: near the container's memory limit, "));
}

TEST(HeapHistogram, EmptyHeapStillPrintsTheHeader) {
    Histogram histogram;
    // A class that is tagged but has no instances gets no row.
    histogram.heap.classes = {"[B"};
    ASSERT_TRUE(histogram.action.on_oom(nullptr, testing::jvm_event(OOM_ERROR | JAVA_HEAP)).has_value());
    EXPECT_EQ(histogram.out.lines, std::vector<std::string>{"\n| Instance Count | Total Bytes | Class Name |\n"});
}

TEST(HeapHistogram, TagsThenCollectsThenCountsWhatSurvived) {
    Histogram histogram;
    histogram.heap.classes = {"[B", "[I"};
    histogram.heap.objects = {{0, 16}, {1, 4000, true}, {1, 24}, {0, 16, true}};
    ASSERT_TRUE(histogram.action.on_oom(nullptr, testing::jvm_event(OOM_ERROR | JAVA_HEAP)).has_value());
    EXPECT_EQ(histogram.heap.calls, (std::vector<std::string>{"tag", "collect", "iterate"}));
    EXPECT_EQ(histogram.out.lines, (std::vector<std::string>{
                                       "\n| Instance Count | Total Bytes | Class Name |\n",
                                       "| 1              | 24          | [I         |\n",
                                       "| 1              | 16          | [B         |\n",
                                   }));
}

TEST(HeapHistogram, AFailingStepIsReturnedLaterStepsDoNotRunAndNothingIsPrinted) {
    struct Case {
        const char* what;
        // Points to the FakeHeap member that holds the failing step's error, so one test body can
        // arm a different step per case.
        std::optional<Error> FakeHeap::*error;
        Error value;
        std::vector<std::string> calls;
    };
    const Case cases[] = {
        {"tagging", &FakeHeap::tagging_error, Error::jvmti("JVMTI SetTag failed", 21), {"tag"}},
        {"collection", &FakeHeap::collection_error, Error::jvmti("JVMTI ForceGarbageCollection failed", 112),
         {"tag", "collect"}},
        {"iteration", &FakeHeap::iteration_error, Error::jvmti("JVMTI IterateThroughHeap failed", 99),
         {"tag", "collect", "iterate"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Histogram histogram;
        histogram.heap.classes = {"[B", "[I"};
        histogram.heap.objects = {{0, 16}, {1, 24}};
        histogram.heap.*c.error = c.value;

        auto printed = histogram.action.on_oom(nullptr, testing::jvm_event(OOM_ERROR | JAVA_HEAP));
        ASSERT_FALSE(printed.has_value());
        // The step's error must come back unaltered. The action writes nothing about it itself, so
        // the returned value is the only report.
        EXPECT_EQ(to_string(printed.error()), to_string(c.value));
        EXPECT_EQ(histogram.heap.calls, c.calls);
        EXPECT_TRUE(histogram.out.lines.empty());
        EXPECT_TRUE(histogram.errors.lines.empty());
    }
}

TEST(HeapHistogram, EachRunStartsAfresh) {
    Histogram histogram;
    histogram.heap.classes = {"[B"};
    histogram.heap.objects = {{0, 16}};
    ASSERT_TRUE(histogram.action.on_oom(nullptr, testing::jvm_event(JAVA_HEAP)).has_value());
    ASSERT_TRUE(histogram.action.on_oom(nullptr, testing::jvm_event(JAVA_HEAP)).has_value());
    ASSERT_EQ(histogram.out.lines.size(), 4u);
    EXPECT_EQ(histogram.out.lines[1], histogram.out.lines[3]);
    EXPECT_EQ(histogram.out.lines[3], "| 1              | 16          | [B         |\n");
}

// A run that had the JVM collect leaves the mark for the dump of the same
// event, which takes it once; a run that did not collect leaves none, and
// takes away an older one.
TEST(HeapHistogram, MarksTheCollectionItRanForTheDumpThatFollows) {
    // A null error means no step fails. The expected mark depends on whether the collection itself
    // succeeded, not on the run: a failed heap pass comes after it and keeps the mark.
    struct Case {
        const char* what;
        JvmHistogram jvm;
        std::optional<Error> FakeHeap::*error;
        jint flags;
        bool collected;
    };
    const Case cases[] = {
        {"the JVM's histogram", answering(std::optional<std::string>(JVM_TABLE)), nullptr, JAVA_HEAP, true},
        {"the agent's count", {}, nullptr, JAVA_HEAP, true},
        {"a failed heap pass, after the collection", {}, &FakeHeap::iteration_error, JAVA_HEAP, true},
        {"a failed tagging, before it", {}, &FakeHeap::tagging_error, JAVA_HEAP, false},
        {"a failed collection", {}, &FakeHeap::collection_error, JAVA_HEAP, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Histogram histogram(10, c.jvm);
        histogram.heap.classes = {"[B"};
        histogram.heap.objects = {{0, 16}};
        // An earlier event's mark, never taken, is not this event's.
        {
            Histogram earlier;
            ASSERT_TRUE(earlier.action.on_oom(nullptr, testing::jvm_event(JAVA_HEAP)).has_value());
        }
        ASSERT_TRUE(histogram.action.on_oom(nullptr, testing::jvm_event(JAVA_HEAP)).has_value());
        // The error is armed only after a clean run, whose mark is then taken, so the mark checked
        // below is the second run's own.
        if (c.error) histogram.heap.*c.error = Error::jvmti("JVMTI failed", 99);
        (void)histogram.action.take_collection();
        (void)histogram.action.on_oom(nullptr, testing::jvm_event(c.flags));
        EXPECT_EQ(histogram.action.take_collection(), c.collected);
        EXPECT_FALSE(histogram.action.take_collection());
    }
}

// A JNIEnv with only the local-frame entries (and ExceptionCheck), logging
// into the heap's calls.
struct FrameJni {
    // The table's entries are plain function pointers, so the lambdas can capture nothing and
    // their state has to be static. Only one FrameJni may therefore be in use at a time.
    static inline FakeHeap* LOG = nullptr;
    static inline jint push_result = JNI_OK;
    static inline jint pushed_capacity = -1;

    explicit FrameJni(FakeHeap& heap) {
        LOG = &heap;
        push_result = JNI_OK;
        table.PushLocalFrame = [](JNIEnv*, jint capacity) {
            LOG->calls.emplace_back("PushLocalFrame");
            pushed_capacity = capacity;
            return push_result;
        };
        table.PopLocalFrame = [](JNIEnv*, jobject result) {
            LOG->calls.emplace_back("PopLocalFrame");
            return result;
        };
        // A refused push is checked for a pending exception; none here.
        table.ExceptionCheck = [](JNIEnv*) -> jboolean { return JNI_FALSE; };
    }
    ~FrameJni() { LOG = nullptr; }

    // Value-initialised, so entries the constructor does not fill are null. env points at this
    // very table, so a copied FrameJni would still use the original's.
    JNINativeInterface_ table{};
    JNIEnv env{&table};
};

TEST(HeapHistogram, HoldsTheRunsLocalReferencesInAFrameOfItsOwnOnEveryPath) {
    struct Case {
        const char* what;
        bool iteration_fails;
        jint push_result;
        std::vector<std::string> calls;
    };
    // With the push refused, the run goes on without a frame and must not pop: PopLocalFrame would
    // then release a frame the action did not create.
    const Case cases[] = {
        {"run that prints", false, JNI_OK, {"PushLocalFrame", "tag", "collect", "iterate", "PopLocalFrame"}},
        {"run that fails", true, JNI_OK, {"PushLocalFrame", "tag", "collect", "iterate", "PopLocalFrame"}},
        {"no frame to be had", false, JNI_ENOMEM, {"PushLocalFrame", "tag", "collect", "iterate"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Histogram histogram;
        histogram.heap.classes = {"[B"};
        histogram.heap.objects = {{0, 16}};
        if (c.iteration_fails) histogram.heap.iteration_error = Error::jvmti("JVMTI IterateThroughHeap failed", 99);
        FrameJni jni(histogram.heap);
        // Set after construction, because the constructor resets it to JNI_OK.
        FrameJni::push_result = c.push_result;

        auto printed = histogram.action.on_oom(&jni.env, testing::jvm_event(OOM_ERROR | JAVA_HEAP));
        EXPECT_EQ(printed.has_value(), !c.iteration_fails);
        EXPECT_EQ(histogram.heap.calls, c.calls);
        EXPECT_GT(FrameJni::pushed_capacity, 0);
        EXPECT_EQ(histogram.out.lines.size(), c.iteration_fails ? 0u : 2u);
    }
}

// The statement runs in a child process, so the abort and the changes to FrameJni's statics do not
// reach the other tests.
TEST(HeapHistogramDeathTest, AMissingFrameEntryIsFatal) {
    EXPECT_DEATH(
        {
            Histogram histogram;
            FrameJni jni(histogram.heap);
            jni.table.PopLocalFrame = nullptr;
            (void)histogram.action.on_oom(&jni.env, testing::jvm_event(JAVA_HEAP));
        },
        "PopLocalFrame function not found");
}

// The action over the agent's own JvmTiEnv and a fake function table: what
// the JVM would be asked, in which order, and what the table then shows.
TEST(HeapHistogramThroughJvmTi, CollectsThenIteratesAndCountsPerClassTagRunAfterRun) {
    testing::FakeHeapJvmti fake;
    fake.signatures = {"LApp;", "[B", "LApp;"};  // App defined by two class loaders
    // The live App objects of both loaders add up to 2 instances and 48 bytes. With the dead ones
    // counted, App would show 3 with 72 and [B 2 with 1056.
    fake.objects = {{0, 24}, {1, 1040}, {2, 24}, {0, 24, 0, true}, {3, 4096}, {1, 16, 0, true}};  // class 3: untagged
    fake.install_class_entries();
    fake.install_heap_entries();
    RecordingOutput out;
    RecordingOutput errors;
    HeapHistogram action(std::make_unique<env::JvmTiEnv>(&fake.env), 10, Outputs{errors, out, errors});

    const std::vector<std::string> table = {
        "\n| Instance Count | Total Bytes | Class Name |\n",
        "| 1              | 1040        | [B         |\n",
        "| 2              | 48          | LApp;      |\n",
    };
    // In the second run the classes already carry tags from the first; the calls and the table
    // must be the same nonetheless.
    for (int run = 1; run <= 2; ++run) {
        SCOPED_TRACE(run);
        fake.calls.clear();
        out.lines.clear();
        ASSERT_TRUE(action.on_oom(nullptr, testing::jvm_event(OOM_ERROR | JAVA_HEAP)).has_value());
        EXPECT_EQ(fake.calls, (std::vector<std::string>{"GetLoadedClasses", "ForceGarbageCollection", "IterateThroughHeap"}));
        EXPECT_EQ(out.lines, table);
        EXPECT_TRUE(errors.lines.empty());
    }
    // Only classes may be tagged: an object's own tag stays 0 through both runs.
    for (const auto& object : fake.objects) EXPECT_EQ(object.tag, 0) << "an object was tagged";
    // Memory that JVMTI allocates for its caller has to be given back with Deallocate; a buffer
    // left here would be a leak on each run.
    EXPECT_TRUE(fake.live_buffers.empty());
}

}  // namespace
}  // namespace oomsentry
