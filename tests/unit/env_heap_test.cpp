/*
 * Tests the JVM TI wrapper against a function table filled with fakes, so no JVM is needed. The
 * fake hands out class handles and buffers, records tags, capabilities and walk arguments, and can
 * fail at a chosen call. The tests follow the stages of a heap histogram: loaded classes get tags,
 * tagging is enabled as a capability, and a walk reports objects to a recorder. The reference
 * callback is also called directly, to check how the visited mark in a tag makes an object count
 * once.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "env.hpp"
#include "heap/recorder.hpp"
#include "heap/tagger.hpp"

namespace oomsentry::env {
namespace {

// Keeps each call as a pair in call order without adding up sizes, so a double report shows as a
// second entry.
class RecordingRecorder final : public heap::Recorder {
public:
    void record(std::int64_t class_tag, std::int64_t size) override { calls.emplace_back(class_tag, size); }
    std::vector<std::pair<std::int64_t, std::int64_t>> calls;
};

// A JVM TI environment whose table entries act on the one live FakeJvmti,
// reached through FAKE. Entries are installed by the test that needs them.
struct FakeJvmti {
    // The table holds plain C function pointers, so its lambdas cannot capture anything and need
    // this static to reach their state.
    static FakeJvmti* FAKE;

    // Takes over FAKE, so only one instance may be alive at a time: a second would redirect the
    // first one's entries, and destroying either would clear the pointer.
    FakeJvmti() { FAKE = this; }
    // A copy would keep pointers into the original, since env points to table and jvmti points to
    // env.
    FakeJvmti(const FakeJvmti&) = delete;
    FakeJvmti& operator=(const FakeJvmti&) = delete;
    ~FakeJvmti() {
        // Frees what the tested code did not hand back, so a failing test does not leak as well.
        for (void* buffer : live_buffers) std::free(buffer);
        FAKE = nullptr;
    }

    // The braces set every entry to null, so a function that a test did not install stays missing.
    // The three members are declared in this order because each one takes the address of the one
    // before.
    jvmtiInterface_1_ table{};
    _jvmtiEnv env{&table};
    JvmTiEnv jvmti{&env};

    // --- loaded classes: GetLoadedClasses, GetClassSignature, SetTag, Deallocate
    std::vector<std::string> signatures;  // modified UTF-8, one per loaded class
    char class_objects[16] = {};          // their handles point in here
    // The address of byte i stands for class i, which gives distinct handles that can be turned
    // back into an index. There is room for 16 classes, and the handles are never dereferenced.
    jclass handle(std::size_t i) { return reinterpret_cast<jclass>(&class_objects[i]); }

    std::optional<jvmtiError> loaded_classes_error;
    // The index counts from 0, and an empty optional compares unequal to any index, so by default
    // nothing fails.
    std::optional<std::size_t> signature_failing_at;
    std::optional<std::size_t> set_tag_failing_at;
    std::optional<std::size_t> signature_release_failing_at;
    bool array_release_fails = false;

    void* class_array = nullptr;
    std::vector<void*> signature_buffers;  // in call order
    std::vector<bool> generic_was_null;    // per GetClassSignature call
    // Holds successful tags only, while set_tag_calls also counts the failed attempts.
    std::vector<std::pair<jobject, jlong>> tags_set;
    std::size_t set_tag_calls = 0;
    std::set<void*> live_buffers;
    std::vector<void*> released;  // in Deallocate order

    void* allocate(std::size_t size) {
        // malloc may return null for size 0. Asking for one byte gives even an empty class array a
        // real buffer, whose release can then be checked.
        void* buffer = std::malloc(size == 0 ? 1 : size);
        live_buffers.insert(buffer);
        return buffer;
    }

    void install_class_entries() {
        table.GetLoadedClasses = [](jvmtiEnv*, jint* count, jclass** classes) {
            if (FAKE->loaded_classes_error) return *FAKE->loaded_classes_error;
            std::size_t n = FAKE->signatures.size();
            auto* array = static_cast<jclass*>(FAKE->allocate(n * sizeof(jclass)));
            for (std::size_t i = 0; i < n; ++i) array[i] = FAKE->handle(i);
            FAKE->class_array = array;
            *count = static_cast<jint>(n);
            *classes = array;
            return JVMTI_ERROR_NONE;
        };
        table.GetClassSignature = [](jvmtiEnv*, jclass klass, char** signature, char** generic) {
            // The number of entries so far is the index of this call. It is read before the push,
            // and a call that fails is counted too.
            std::size_t call = FAKE->generic_was_null.size();
            FAKE->generic_was_null.push_back(generic == nullptr);
            if (FAKE->signature_failing_at == call) return JVMTI_ERROR_INVALID_CLASS;
            // Turns the handle back into its index by its distance from the start of
            // class_objects. at() throws if that index has no signature.
            auto index = static_cast<std::size_t>(reinterpret_cast<char*>(klass) - FAKE->class_objects);
            const std::string& text = FAKE->signatures.at(index);
            auto* buffer = static_cast<char*>(FAKE->allocate(text.size() + 1));
            std::memcpy(buffer, text.c_str(), text.size() + 1);
            FAKE->signature_buffers.push_back(buffer);
            *signature = buffer;
            if (generic != nullptr) *generic = nullptr;
            return JVMTI_ERROR_NONE;
        };
        table.SetTag = [](jvmtiEnv*, jobject object, jlong tag) {
            // The counter goes up whether or not the call fails. With set_tag_failing_at 4, calls
            // 0 to 3 succeed and the fifth returns the error without recording a tag.
            if (FAKE->set_tag_failing_at == FAKE->set_tag_calls++) return JVMTI_ERROR_INVALID_CLASS;
            FAKE->tags_set.emplace_back(object, tag);
            return JVMTI_ERROR_NONE;
        };
        table.Deallocate = [](jvmtiEnv*, unsigned char* memory) {
            // The buffer leaves live_buffers and is freed even when an error is returned below. An
            // empty set therefore means that a release was attempted for each buffer, not that
            // each one succeeded.
            FAKE->released.push_back(memory);
            FAKE->live_buffers.erase(memory);
            std::free(memory);
            const auto& buffers = FAKE->signature_buffers;
            auto failing = FAKE->signature_release_failing_at;
            // The size test must come before the indexing, since the failing index may belong to a
            // signature that has not been handed out yet.
            bool failing_signature = failing && *failing < buffers.size() && buffers[*failing] == memory;
            bool failing_array = FAKE->array_release_fails && memory == FAKE->class_array;
            return failing_signature || failing_array ? JVMTI_ERROR_ILLEGAL_ARGUMENT : JVMTI_ERROR_NONE;
        };
    }

    // The expected tags count from 1 in the order of the loaded classes: first_tags(2) gives
    // handle(0) with 1 and handle(1) with 2.
    std::vector<std::pair<jobject, jlong>> first_tags(std::size_t n) {
        std::vector<std::pair<jobject, jlong>> tags;
        for (std::size_t i = 0; i < n; ++i) tags.emplace_back(handle(i), static_cast<jlong>(i + 1));
        return tags;
    }

    // --- capabilities: GetCapabilities, AddCapabilities
    jvmtiCapabilities existing{};
    std::optional<jvmtiError> get_capabilities_error;
    jvmtiError add_capabilities_result = JVMTI_ERROR_NONE;
    // Stays empty until AddCapabilities is called, which tells a call with no capabilities from no
    // call.
    std::optional<jvmtiCapabilities> added;

    void install_capability_entries() {
        table.GetCapabilities = [](jvmtiEnv*, jvmtiCapabilities* capabilities) {
            if (FAKE->get_capabilities_error) return *FAKE->get_capabilities_error;
            *capabilities = FAKE->existing;
            return JVMTI_ERROR_NONE;
        };
        table.AddCapabilities = [](jvmtiEnv*, const jvmtiCapabilities* capabilities) {
            FAKE->added = *capabilities;
            return FAKE->add_capabilities_result;
        };
    }

    // --- the walk: FollowReferences reports `objects` through the callbacks
    struct Walk {
        jint heap_filter;
        jclass klass;
        jobject initial_object;
        jvmtiHeapCallbacks callbacks;
        const void* user_data;
    };
    std::optional<Walk> walk;
    struct Object {
        jlong class_tag;
        jlong size;
        // Points to storage owned by the test. Two entries with the same pointer are one heap
        // object reached by two references.
        jlong* tag;
    };
    std::vector<Object> objects;
    jvmtiError follow_references_result = JVMTI_ERROR_NONE;

    void install_walk_entry() {
        table.FollowReferences = [](jvmtiEnv*, jint heap_filter, jclass klass, jobject initial_object,
                                    const jvmtiHeapCallbacks* callbacks, const void* user_data) {
            // The callbacks are copied because the caller's structure need not live longer than
            // this call.
            FAKE->walk = Walk{heap_filter, klass, initial_object, *callbacks, user_data};
            for (const Object& object : FAKE->objects) {
                // The callback's return value is ignored and each listed object is reported, so a
                // repeated object tests the callback's own bookkeeping. The -1 is the length JVM
                // TI passes for an object that is not an array.
                callbacks->heap_reference_callback(JVMTI_HEAP_REFERENCE_FIELD, nullptr, object.class_tag, 0,
                                                   object.size, object.tag, nullptr, -1,
                                                   const_cast<void*>(user_data));
            }
            // A configured error comes back only after the objects were reported, like a walk that
            // fails late.
            return FAKE->follow_references_result;
        };
    }
};

FakeJvmti* FakeJvmti::FAKE = nullptr;

TEST(TagLoadedClasses, NoLoadedClassesTagsNothing) {
    FakeJvmti fake;
    fake.install_class_entries();
    heap::Tagger tagger;
    ASSERT_TRUE(fake.jvmti.tag_loaded_classes(tagger).has_value());
    // Tags start at 1, so 0 means that none was given out.
    EXPECT_EQ(tagger.last_tag(), 0);
    EXPECT_EQ(fake.set_tag_calls, 0u);
    EXPECT_TRUE(fake.generic_was_null.empty());
    // GetLoadedClasses allocates an array even for zero classes, so this checks that the empty
    // array is released too.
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
    EXPECT_EQ(tagger.class_signature(1), "Ljava/lang/String;");
    EXPECT_EQ(tagger.class_signature(2), "[I");
    // The pair D801 DC00, stored as two three-byte sequences, becomes the single code point
    // 0x10000 + (1 << 10) + 0 = 0x10400, which takes four bytes in standard UTF-8.
    EXPECT_EQ(tagger.class_signature(3), "Lx/\xF0\x90\x90\x80;");
    EXPECT_EQ(fake.generic_was_null, std::vector<bool>(3, true)) << "a generic signature was requested";
    EXPECT_TRUE(fake.live_buffers.empty());
    ASSERT_FALSE(fake.released.empty());
    // The class array has to go last, since the handles are read from it while the classes are
    // being tagged.
    EXPECT_EQ(fake.released.back(), fake.class_array);
}

TEST(TagLoadedClasses, SetTagFailingOnTheFifthClassKeepsFourTagsAndReleasesEverything) {
    FakeJvmti fake;
    fake.signatures = {"[B", "[C", "[I", "[J", "[S", "[Z"};
    fake.set_tag_failing_at = 4;
    fake.install_class_entries();
    heap::Tagger tagger;
    auto tagged = fake.jvmti.tag_loaded_classes(tagger);

    ASSERT_FALSE(tagged.has_value());
    EXPECT_EQ(to_string(tagged.error()), "JVMTI SetTag failed: 21");
    EXPECT_EQ(fake.tags_set, fake.first_tags(4));
    // The tagger gives out a number before SetTag is tried, so the fifth number is used up
    // although only four tags were set. The sixth class is never asked for its signature.
    EXPECT_EQ(tagger.last_tag(), 5);
    EXPECT_EQ(fake.generic_was_null, std::vector<bool>(5, true));
    EXPECT_TRUE(fake.live_buffers.empty());
    ASSERT_EQ(fake.signature_buffers.size(), 5u);
    ASSERT_GE(fake.released.size(), 2u);
    // The signature of the class that failed is still released, and before the array.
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
    // The first error wins: when the array's release fails after GetClassSignature did, the
    // earlier error is returned. A failing release of signature 1 leaves two classes tagged,
    // because a signature is released after its class got its tag. A failing release of the array
    // comes after all four.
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

    jvmtiCapabilities expected = fake.existing;
    expected.can_tag_objects = 1;
    ASSERT_TRUE(fake.added.has_value());
    // Comparing the whole structure also catches a capability that was lost or one that was added
    // besides tagging.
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
        // The code must be readable as a number from the error's variant, not only as part of its
        // text.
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

TEST(TraverseLiveHeap, FollowsEverythingFromTheRootsWithOnlyTheReferenceCallback) {
    FakeJvmti fake;
    jlong array_tag = 0;
    // Both entries share one tag. The first report sets the visited mark in it and the second
    // finds it, so {3, 24} is recorded once.
    fake.objects = {{3, 24, &array_tag}, {3, 24, &array_tag}};
    fake.install_walk_entry();
    RecordingRecorder recorder;
    ASSERT_TRUE(fake.jvmti.traverse_live_heap(recorder).has_value());

    ASSERT_TRUE(fake.walk.has_value());
    EXPECT_EQ(fake.walk->heap_filter, 0);
    EXPECT_EQ(fake.walk->klass, nullptr);
    EXPECT_EQ(fake.walk->initial_object, nullptr);
    jvmtiHeapCallbacks expected{};
    expected.heap_reference_callback = &heapReferenceCallback;
    // Comparing all of the structure shows that the other callbacks are null, so the JVM has no
    // reason to call them.
    EXPECT_EQ(std::memcmp(&fake.walk->callbacks, &expected, sizeof expected), 0);
    EXPECT_EQ(fake.walk->user_data, &recorder);
    EXPECT_EQ(recorder.calls, (std::vector<std::pair<std::int64_t, std::int64_t>>{{3, 24}}));
}

TEST(TraverseLiveHeap, FailureKeepsWhatWasRecorded) {
    FakeJvmti fake;
    jlong tag = 0;
    fake.objects = {{2, 16, &tag}};
    fake.follow_references_result = JVMTI_ERROR_MUST_POSSESS_CAPABILITY;
    fake.install_walk_entry();
    RecordingRecorder recorder;
    auto walked = fake.jvmti.traverse_live_heap(recorder);
    ASSERT_FALSE(walked.has_value());
    EXPECT_EQ(to_string(walked.error()), "JVMTI FollowReferences failed: 99");
    // The object reported before the failure stays in the recorder; an error does not undo it.
    EXPECT_EQ(recorder.calls.size(), 1u);
}

// Makes one direct report, with the arguments the fake walk uses. The recorder is passed as its
// base type, so the user data is the address of a heap::Recorder.
jint report(jlong class_tag, jlong size, jlong& tag, heap::Recorder& recorder) {
    return heapReferenceCallback(JVMTI_HEAP_REFERENCE_FIELD, nullptr, class_tag, 0, size, &tag, nullptr, -1,
                                 &recorder);
}

TEST(HeapReferenceCallback, FirstReportMarksAndRecordsWithTheMarkCleared) {
    struct Case {
        const char* what;
        jlong tag;
        jlong class_tag;
        jlong marked;
        jlong recorded_class_tag;
    };
    // A class object is itself an object on the heap, so its tag can carry the mark, and its
    // instances then see that mark in their class tag. In the third case tag 7 becomes 7 |
    // VISITED_MARK, while class tag 1 | VISITED_MARK is recorded as 1.
    const Case cases[] = {
        {"plain object of a tagged class", 0, 5, VISITED_MARK, 5},
        {"object of a class object already reached", 0, 5 | VISITED_MARK, VISITED_MARK, 5},
        {"class object, itself tagged", 7, 1 | VISITED_MARK, 7 | VISITED_MARK, 1},
        {"object of a class loaded after tagging", 0, 0, VISITED_MARK, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RecordingRecorder recorder;
        jlong tag = c.tag;
        EXPECT_EQ(report(c.class_tag, 40, tag, recorder), JVMTI_VISIT_OBJECTS);
        EXPECT_EQ(tag, c.marked);
        EXPECT_EQ(recorder.calls, (std::vector<std::pair<std::int64_t, std::int64_t>>{{c.recorded_class_tag, 40}}));
    }
}

TEST(HeapReferenceCallback, LaterReportsRecordNothing) {
    RecordingRecorder recorder;
    for (jlong marked : {VISITED_MARK, 7 | VISITED_MARK}) {
        jlong tag = marked;
        // Returning 0 instead of JVMTI_VISIT_OBJECTS tells the JVM not to follow this object's
        // references again. The mark alone is enough for that, even when the object had no tag
        // before.
        EXPECT_EQ(report(5, 40, tag, recorder), 0);
        EXPECT_EQ(tag, marked);
    }
    EXPECT_TRUE(recorder.calls.empty());
}

TEST(TagLoadedClassesDeathTest, AMissingEntryIsFatal) {
    // The fake is built inside the statement because that runs in a child process, which the fatal
    // error ends. The entry is set to null after the install, which would otherwise fill it again,
    // and one class is needed for the lookup to be reached.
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
