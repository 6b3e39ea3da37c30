/*
 * Runs the JVMTI wrapper against a fake function table and checks the calls it makes, the errors
 * it returns and the buffers it gives back. The fake is first given its classes, objects or
 * failures, then its entries are installed, and then a wrapper method is called through
 * fake.jvmti. The tests follow the steps of a heap count: gain the tagging capability, tag the
 * loaded classes, collect garbage, and iterate over the heap with a Recorder that receives a class
 * tag and a size for each object.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "jvm/env.hpp"
#include "fakes/fake_jvmti_heap.hpp"
#include "heap/recorder.hpp"
#include "heap/tagger.hpp"

namespace oomsentry::env {
namespace {

// Keeps the calls in order and unmerged, so a test sees a repeated or swapped report that sums
// would hide.
class RecordingRecorder final : public heap::Recorder {
public:
    void record(std::int64_t class_tag, std::int64_t size) override { calls.emplace_back(class_tag, size); }
    std::vector<std::pair<std::int64_t, std::int64_t>> calls;
};

using FakeJvmti = testing::FakeHeapJvmti;

TEST(TagLoadedClasses, NoLoadedClassesTagsNothing) {
    FakeJvmti fake;
    fake.install_class_entries();
    heap::Tagger tagger;
    ASSERT_TRUE(fake.jvmti.tag_loaded_classes(tagger).has_value());
    // Tags start at 1, so 0 means that none was given out. JVMTI also uses 0 for an object without
    // a tag.
    EXPECT_EQ(tagger.last_tag(), 0);
    EXPECT_EQ(fake.set_tag_calls, 0u);
    EXPECT_TRUE(fake.generic_was_null.empty());
    EXPECT_TRUE(fake.live_buffers.empty());
}

TEST(TagLoadedClasses, TagsEveryClassInOrderAndReleasesEveryBuffer) {
    FakeJvmti fake;
    // The third is modified UTF-8: U+10400 as a surrogate pair.
    fake.signatures = {"Ljava/lang/String;", "[I", "Lx/\xED\xA0\x81\xED\xB0\x80;"};
    fake.install_class_entries();
    heap::Tagger tagger;
    ASSERT_TRUE(fake.jvmti.tag_loaded_classes(tagger).has_value());

    EXPECT_EQ(fake.tags_set, fake.first_tags(3));
    // The JVM hands over modified UTF-8, where U+10400 takes six bytes as two surrogates. The
    // tagger must hold standard UTF-8, in which it is the four bytes F0 90 90 80.
    const char* const signatures[] = {"Ljava/lang/String;", "[I", "Lx/\xF0\x90\x90\x80;"};
    for (std::int64_t tag = 1; tag <= 3; ++tag) {
        ASSERT_NE(tagger.find(tag), nullptr) << "tag " << tag;
        EXPECT_EQ(*tagger.find(tag), signatures[tag - 1]);
    }
    // A null pointer tells GetClassSignature not to return the generic signature, which would be
    // one more buffer to release for each class.
    EXPECT_EQ(fake.generic_was_null, std::vector<bool>(3, true)) << "a generic signature was requested";
    EXPECT_TRUE(fake.live_buffers.empty());
    // Calling back() on an empty vector is undefined, so this has to stop the test first. The
    // class array is expected last, after the signatures.
    ASSERT_FALSE(fake.released.empty());
    EXPECT_EQ(fake.released.back(), fake.class_array);
}

TEST(TagLoadedClasses, SetTagFailingOnTheFifthClassKeepsFourTagsAndReleasesEverything) {
    FakeJvmti fake;
    fake.signatures = {"[B", "[C", "[I", "[J", "[S", "[Z"};
    // The index counts from zero, so 4 is the fifth class.
    fake.set_tag_failing_at = 4;
    fake.install_class_entries();
    heap::Tagger tagger;
    auto tagged = fake.jvmti.tag_loaded_classes(tagger);

    ASSERT_FALSE(tagged.has_value());
    EXPECT_EQ(to_string(tagged.error()), "JVMTI SetTag failed: 21");
    EXPECT_EQ(fake.tags_set, fake.first_tags(4));
    // The tagger had already given out tag 5 when SetTag failed, so it knows one tag more than the
    // JVM has set.
    EXPECT_EQ(tagger.last_tag(), 5);
    // Five requests for six classes: the loop ends at the failure and never asks for the sixth
    // signature.
    EXPECT_EQ(fake.generic_was_null, std::vector<bool>(5, true));
    EXPECT_TRUE(fake.live_buffers.empty());
    ASSERT_EQ(fake.signature_buffers.size(), 5u);
    ASSERT_GE(fake.released.size(), 2u);
    // The signature in hand at the failure is still released, and before the array.
    EXPECT_EQ(fake.released[fake.released.size() - 2], fake.signature_buffers[4]);
    EXPECT_EQ(fake.released.back(), fake.class_array);
}

TEST(TagLoadedClasses, FailuresGiveTheFirstErrorAndReleaseEverything) {
    struct Case {
        const char* what;
        std::optional<jvmtiError> loaded_classes_error;
        std::optional<std::size_t> signature_failing_at;
        std::optional<std::size_t> signature_release_failing_at;
        bool array_release_fails;
        const char* error;
        std::size_t tagged;
    };
    // The last column is the number of classes tagged before the error. A signature that fails at
    // index 2 leaves two. A release that fails at index 1 also leaves two, because that class is
    // tagged before its signature is released. When only the array's release fails, all four are
    // tagged and the call still fails. With two failures the first is the one reported.
    const Case cases[] = {
        {"GetLoadedClasses", JVMTI_ERROR_WRONG_PHASE, {}, {}, false, "JVMTI GetLoadedClasses failed: 112", 0},
        {"GetClassSignature", {}, 2, {}, false, "JVMTI GetClassSignature failed: 21", 2},
        {"GetClassSignature, then the array's release", {}, 2, {}, true, "JVMTI GetClassSignature failed: 21", 2},
        {"a signature's release", {}, {}, 1, false, "JVMTI Deallocate failed: 103", 2},
        {"the array's release", {}, {}, {}, true, "JVMTI Deallocate failed: 103", 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FakeJvmti fake;
        fake.signatures = {"[B", "[C", "[I", "[J"};
        fake.loaded_classes_error = c.loaded_classes_error;
        fake.signature_failing_at = c.signature_failing_at;
        fake.signature_release_failing_at = c.signature_release_failing_at;
        fake.array_release_fails = c.array_release_fails;
        fake.install_class_entries();
        heap::Tagger tagger;
        auto tagged = fake.jvmti.tag_loaded_classes(tagger);

        ASSERT_FALSE(tagged.has_value());
        EXPECT_EQ(to_string(tagged.error()), c.error);
        EXPECT_EQ(fake.tags_set, fake.first_tags(c.tagged));
        // This holds for each case, so an error from one release must not keep the other buffers
        // from being released.
        EXPECT_TRUE(fake.live_buffers.empty());
    }
}

TEST(EnableObjectTagging, KeepsTheExistingCapabilitiesAndAddsTagging) {
    FakeJvmti fake;
    fake.existing.can_get_bytecodes = 1;
    fake.existing.can_signal_thread = 1;
    fake.existing.can_generate_all_class_hook_events = 1;
    fake.existing.can_generate_resource_exhaustion_heap_events = 1;
    fake.install_capability_entries();
    ASSERT_TRUE(fake.jvmti.enable_object_tagging().has_value());

    // The expected set is a copy of the existing one with a single bit added, so the comparison of
    // the whole structure also catches a capability that was dropped or added by mistake.
    jvmtiCapabilities expected = fake.existing;
    expected.can_tag_objects = 1;
    ASSERT_TRUE(fake.added.has_value());
    EXPECT_EQ(std::memcmp(&*fake.added, &expected, sizeof expected), 0);
}

TEST(EnableObjectTagging, FailuresCarryTheirCode) {
    {
        FakeJvmti fake;
        fake.add_capabilities_result = JVMTI_ERROR_NOT_AVAILABLE;
        fake.install_capability_entries();
        auto enabled = fake.jvmti.enable_object_tagging();
        ASSERT_FALSE(enabled.has_value());
        EXPECT_EQ(to_string(enabled.error()), "JVMTI AddCapabilities failed: 98");
        // The number must be available from the error itself and not only in its text.
        const auto* code = std::get_if<Error::JvmTi>(&enabled.error().variant());
        ASSERT_NE(code, nullptr);
        EXPECT_EQ(code->code, 98);
    }
    {
        FakeJvmti fake;
        fake.get_capabilities_error = JVMTI_ERROR_WRONG_PHASE;
        fake.install_capability_entries();
        auto enabled = fake.jvmti.enable_object_tagging();
        ASSERT_FALSE(enabled.has_value());
        EXPECT_EQ(to_string(enabled.error()), "JVMTI GetCapabilities failed: 112");
        EXPECT_FALSE(fake.added.has_value()) << "nothing is added after GetCapabilities failed";
    }
}

TEST(CollectGarbage, RunsOneFullCollectionAndNothingElse) {
    FakeJvmti fake;
    fake.objects = {{0, 24, 0, true}, {0, 16}};
    fake.install_heap_entries();
    ASSERT_TRUE(fake.jvmti.collect_garbage().has_value());
    // The exact list shows that collecting does not start an iteration too. One of the two objects
    // is gone afterwards, so the fake did carry out the collection.
    EXPECT_EQ(fake.calls, std::vector<std::string>{"ForceGarbageCollection"});
    EXPECT_EQ(fake.objects.size(), 1u);
}

TEST(HeapEntries, FailuresCarryTheirCode) {
    struct Case {
        const char* what;
        // A pointer to member lets each row choose which of the fake's results is set. The calls
        // share one signature so that they fit in a table; the collection has no use for the
        // recorder.
        jvmtiError FakeJvmti::*result;
        jvmtiError code;
        Result<> (*call)(const JvmTiEnv&, heap::Recorder&);
        const char* error;
    };
    const Case cases[] = {
        {"collection", &FakeJvmti::collection_result, JVMTI_ERROR_WRONG_PHASE,
         [](const JvmTiEnv& jvmti, heap::Recorder&) { return jvmti.collect_garbage(); },
         "JVMTI ForceGarbageCollection failed: 112"},
        {"iteration", &FakeJvmti::iteration_result, JVMTI_ERROR_MUST_POSSESS_CAPABILITY,
         [](const JvmTiEnv& jvmti, heap::Recorder& recorder) { return jvmti.iterate_heap(recorder); },
         "JVMTI IterateThroughHeap failed: 99"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FakeJvmti fake;
        // Member access binds tighter than the pointer-to-member operator, so this reads as
        // fake.*(c.result).
        fake.*c.result = c.code;
        fake.install_heap_entries();
        RecordingRecorder recorder;
        auto called = c.call(fake.jvmti, recorder);
        ASSERT_FALSE(called.has_value());
        EXPECT_EQ(to_string(called.error()), c.error);
        const auto* code = std::get_if<Error::JvmTi>(&called.error().variant());
        ASSERT_NE(code, nullptr);
        EXPECT_EQ(code->code, c.code);
    }
}

TEST(IterateHeap, ReportsTheObjectsOfTaggedClassesThroughTheIterationCallbackAlone) {
    FakeJvmti fake;
    fake.class_tags[0] = 3;
    fake.class_tags[1] = 0;  // loaded after the tagging pass
    fake.class_tags[2] = 5;
    // The first number is the index of the object's class, the second its size and the third its
    // own tag. The object of 100 bytes belongs to the untagged class 1 and must not be reported;
    // the one tagged 9 must be, since only the class's tag decides.
    fake.objects = {{0, 24}, {1, 100}, {2, 16, 9}, {0, 24}};
    fake.install_heap_entries();
    RecordingRecorder recorder;
    ASSERT_TRUE(fake.jvmti.iterate_heap(recorder).has_value());

    EXPECT_EQ(fake.calls, std::vector<std::string>{"IterateThroughHeap"}) << "the iteration collects nothing itself";
    ASSERT_TRUE(fake.iteration.has_value());
    // This filter leaves out objects whose class has no tag, so the JVM skips them before the
    // callback runs. A null klass places no limit on the class.
    EXPECT_EQ(fake.iteration->heap_filter, JVMTI_HEAP_FILTER_CLASS_UNTAGGED);
    EXPECT_EQ(fake.iteration->klass, nullptr);
    // Starting from zeroes makes the comparison fail if a second callback is set, such as one for
    // references or for strings.
    jvmtiHeapCallbacks expected{};
    expected.heap_iteration_callback = &heap_iteration_callback;
    EXPECT_EQ(std::memcmp(&fake.iteration->callbacks, &expected, sizeof expected), 0);
    // The callback is a plain function without state of its own, so user_data is its way to the
    // recorder.
    EXPECT_EQ(fake.iteration->user_data, &recorder);
    EXPECT_EQ(recorder.calls, (std::vector<std::pair<std::int64_t, std::int64_t>>{{3, 24}, {5, 16}, {3, 24}}));
    std::vector<jlong> object_tags;
    for (const auto& object : fake.objects) object_tags.push_back(object.tag);
    EXPECT_EQ(object_tags, (std::vector<jlong>{0, 0, 9, 0})) << "no object tag is set or changed";
}

TEST(IterateHeap, FailureKeepsWhatWasRecorded) {
    FakeJvmti fake;
    fake.class_tags[0] = 2;
    fake.objects = {{0, 16}};
    fake.iteration_result = JVMTI_ERROR_MUST_POSSESS_CAPABILITY;
    fake.install_heap_entries();
    RecordingRecorder recorder;
    auto iterated = fake.jvmti.iterate_heap(recorder);
    ASSERT_FALSE(iterated.has_value());
    EXPECT_EQ(to_string(iterated.error()), "JVMTI IterateThroughHeap failed: 99");
    // The object was reported before the error came back, and its record is not undone. A caller
    // that gets an error may therefore hold partial numbers.
    EXPECT_EQ(recorder.calls, (std::vector<std::pair<std::int64_t, std::int64_t>>{{2, 16}}));
}

TEST(HeapIterationCallback, RecordsClassTagAndSizeLeavesTheObjectsTagAndGoesOn) {
    struct Case {
        const char* what;
        jlong tag;
        jlong class_tag;
        jlong size;
    };
    // The last size is 5 * 2^30 = 5368709120 bytes. Cut to 32 bits it would be recorded as
    // 1073741824, so this case fails if the size is narrowed on the way.
    const Case cases[] = {
        {"plain object", 0, 5, 24},
        {"class object, itself tagged", 7, 1, 104},
        {"array larger than 4 GiB", 0, 2, jlong{5} << 30},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RecordingRecorder recorder;
        // The callback gets a pointer through which it could change the object's tag, so it works
        // on a copy that is then compared with the case's value.
        jlong tag = c.tag;
        // A result of 0 tells JVMTI to go on; JVMTI_VISIT_ABORT would end the iteration after this
        // object.
        EXPECT_EQ(heap_iteration_callback(c.class_tag, c.size, &tag, -1, &recorder), 0);
        EXPECT_EQ(tag, c.tag);
        EXPECT_EQ(recorder.calls, (std::vector<std::pair<std::int64_t, std::int64_t>>{{c.class_tag, c.size}}));
    }
}

// The statement runs in a child process, which is expected to die with this text on its error
// stream. Only one entry is cleared, after the others are installed, so the message must name
// exactly that one.
TEST(HeapEntriesDeathTest, AMissingEntryIsFatal) {
    EXPECT_DEATH(
        {
            FakeJvmti fake;
            fake.install_heap_entries();
            fake.table.ForceGarbageCollection = nullptr;
            (void)fake.jvmti.collect_garbage();
        },
        "ForceGarbageCollection function not found");
    EXPECT_DEATH(
        {
            FakeJvmti fake;
            fake.install_heap_entries();
            fake.table.IterateThroughHeap = nullptr;
            RecordingRecorder recorder;
            (void)fake.jvmti.iterate_heap(recorder);
        },
        "IterateThroughHeap function not found");
}

TEST(TagLoadedClassesDeathTest, AMissingEntryIsFatal) {
    EXPECT_DEATH(
        {
            FakeJvmti fake;
            fake.signatures = {"[B"};
            fake.install_class_entries();
            fake.table.GetClassSignature = nullptr;
            heap::Tagger tagger;
            (void)fake.jvmti.tag_loaded_classes(tagger);
        },
        "GetClassSignature function not found");
}

}  // namespace
}  // namespace oomsentry::env
