/*
 * Plays the JVM's part in a heap histogram: a test fills signatures and objects, installs the
 * groups of entries it needs, and the code under test then lists classes, tags them and walks the
 * objects. SetTag stores into class_tags, and IterateThroughHeap reads the class tags from there,
 * so classes have to be tagged before the pass for their tags to reach the callback. Buffers
 * handed out stay in live_buffers until Deallocate takes them back. Failures are chosen through
 * the optional fields, flags and result codes; the table entries of a group that was not installed
 * stay null.
 */
#pragma once

#include <cstdlib>
#include <cstring>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "jvm/env.hpp"
#include "jvm/jvmti.hpp"

namespace oomsentry::testing {

// A JVM TI environment with the entries of the heap histogram: the loaded
// classes and their tags, the capabilities, a full collection and the pass
// over the heap. Entries act on the one live FakeHeapJvmti, reached through
// FAKE, and are installed by the test that needs them.
struct FakeHeapJvmti {
    static inline FakeHeapJvmti* FAKE = nullptr;
    // The upper limit for signatures.size(), because handle() and class_tags are indexed by the
    // position in signatures.
    static constexpr std::size_t MAX_CLASSES = 16;

    FakeHeapJvmti() { FAKE = this; }
    // A copy's env would still point at the original's table, and FAKE at the original.
    FakeHeapJvmti(const FakeHeapJvmti&) = delete;
    FakeHeapJvmti& operator=(const FakeHeapJvmti&) = delete;
    ~FakeHeapJvmti() {
        // Frees what the code under test did not give back, so a test that looks for leaks has to
        // read live_buffers before this.
        for (void* buffer : live_buffers) std::free(buffer);
        FAKE = nullptr;
    }

    jvmtiInterface_1_ table{};
    _jvmtiEnv env{&table};
    env::JvmTiEnv jvmti{&env};
    std::vector<std::string> calls;  // the heap entries' names, in call order

    // --- loaded classes: GetLoadedClasses, GetClassSignature, SetTag, Deallocate
    std::vector<std::string> signatures;  // modified UTF-8, one per loaded class
    char class_objects[MAX_CLASSES] = {};  // their handles point in here
    jlong class_tags[MAX_CLASSES] = {};    // the JVM TI tag of each class object
    // Only the address matters: handle(3) is class_objects + 3, and index_of gets the 3 back by
    // subtraction.
    jclass handle(std::size_t i) { return reinterpret_cast<jclass>(&class_objects[i]); }

    std::optional<jvmtiError> loaded_classes_error;
    // A zero-based call number: 2 makes the third call fail. While empty it equals no call number,
    // so nothing fails; set_tag_failing_at works the same way.
    std::optional<std::size_t> signature_failing_at;
    std::optional<std::size_t> set_tag_failing_at;
    // An index into signature_buffers, which holds successful calls only: if the first
    // GetClassSignature failed, index 0 is the buffer of the second.
    std::optional<std::size_t> signature_release_failing_at;
    bool array_release_fails = false;

    void* class_array = nullptr;
    std::vector<void*> signature_buffers;  // in call order
    std::vector<bool> generic_was_null;    // per GetClassSignature call
    std::vector<std::pair<jobject, jlong>> tags_set;
    std::size_t set_tag_calls = 0;
    std::set<void*> live_buffers;
    std::vector<void*> released;  // in Deallocate order

    void* allocate(std::size_t size) {
        // malloc(0) may return null; asking for one byte gives even an empty class list a buffer
        // of its own that must be released.
        void* buffer = std::malloc(size == 0 ? 1 : size);
        live_buffers.insert(buffer);
        return buffer;
    }

    void install_class_entries() {
        table.GetLoadedClasses = [](jvmtiEnv*, jint* count, jclass** classes) {
            FAKE->calls.emplace_back("GetLoadedClasses");
            // Returns before allocating and leaves both outputs untouched, so the caller has
            // nothing to release.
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
            // Read before the push below, so it is the zero-based number of this call; failed
            // calls count too.
            std::size_t call = FAKE->generic_was_null.size();
            FAKE->generic_was_null.push_back(generic == nullptr);
            if (FAKE->signature_failing_at == call) return JVMTI_ERROR_INVALID_CLASS;
            const std::string& text = FAKE->signatures.at(FAKE->index_of(klass));
            auto* buffer = static_cast<char*>(FAKE->allocate(text.size() + 1));
            std::memcpy(buffer, text.c_str(), text.size() + 1);
            FAKE->signature_buffers.push_back(buffer);
            *signature = buffer;
            if (generic != nullptr) *generic = nullptr;
            return JVMTI_ERROR_NONE;
        };
        table.SetTag = [](jvmtiEnv*, jobject object, jlong tag) {
            // The counter advances on failures as well, so with set_tag_failing_at = 1 the second
            // call fails, leaves no trace in tags_set, and the third succeeds.
            if (FAKE->set_tag_failing_at == FAKE->set_tag_calls++) return JVMTI_ERROR_INVALID_CLASS;
            FAKE->tags_set.emplace_back(object, tag);
            FAKE->class_tags[FAKE->index_of(object)] = tag;
            return JVMTI_ERROR_NONE;
        };
        table.Deallocate = [](jvmtiEnv*, unsigned char* memory) {
            // The buffer is logged and freed before the result is worked out, so an injected error
            // does not leave it in live_buffers.
            FAKE->released.push_back(memory);
            FAKE->live_buffers.erase(memory);
            std::free(memory);
            const auto& buffers = FAKE->signature_buffers;
            auto failing = FAKE->signature_release_failing_at;
            // The size check comes first because the chosen signature may not have been handed out
            // yet.
            bool failing_signature = failing && *failing < buffers.size() && buffers[*failing] == memory;
            bool failing_array = FAKE->array_release_fails && memory == FAKE->class_array;
            return failing_signature || failing_array ? JVMTI_ERROR_ILLEGAL_ARGUMENT : JVMTI_ERROR_NONE;
        };
    }

    std::size_t index_of(jobject klass) const {
        return static_cast<std::size_t>(reinterpret_cast<const char*>(klass) - class_objects);
    }

    // The tags expected when classes are numbered from 1 in load order: first_tags(2) gives
    // handle(0) with 1 and handle(1) with 2. Tag 0 is left out because JVM TI reads it as
    // untagged.
    std::vector<std::pair<jobject, jlong>> first_tags(std::size_t n) {
        std::vector<std::pair<jobject, jlong>> tags;
        for (std::size_t i = 0; i < n; ++i) tags.emplace_back(handle(i), static_cast<jlong>(i + 1));
        return tags;
    }

    // --- capabilities: GetCapabilities, AddCapabilities
    jvmtiCapabilities existing{};
    std::optional<jvmtiError> get_capabilities_error;
    jvmtiError add_capabilities_result = JVMTI_ERROR_NONE;
    std::optional<jvmtiCapabilities> added;

    void install_capability_entries() {
        table.GetCapabilities = [](jvmtiEnv*, jvmtiCapabilities* capabilities) {
            if (FAKE->get_capabilities_error) return *FAKE->get_capabilities_error;
            *capabilities = FAKE->existing;
            return JVMTI_ERROR_NONE;
        };
        table.AddCapabilities = [](jvmtiEnv*, const jvmtiCapabilities* capabilities) {
            // Stored even when the result is an error, and not merged into existing, so a later
            // GetCapabilities answers as before.
            FAKE->added = *capabilities;
            return FAKE->add_capabilities_result;
        };
    }

    // --- the heap: ForceGarbageCollection drops the garbage, IterateThroughHeap
    // reports what is left through the iteration callback, filtered as the JVM
    // filters, and stops when the callback asks it to.
    struct Object {
        std::size_t klass;  // index into class_tags: the class's tag is the one it has at the iteration
        jlong size;
        jlong tag = 0;
        bool garbage = false;
    };
    std::vector<Object> objects;
    jvmtiError collection_result = JVMTI_ERROR_NONE;
    jvmtiError iteration_result = JVMTI_ERROR_NONE;

    // The arguments of the latest pass. The callbacks are copied, so they can be checked after the
    // caller's struct is gone; user_data is only the pointer and may dangle by then.
    struct Iteration {
        jint heap_filter;
        jclass klass;
        jvmtiHeapCallbacks callbacks;
        const void* user_data;
    };
    std::optional<Iteration> iteration;

    // Each filter bit names a kind of object to leave out, and one match is enough. With
    // JVMTI_HEAP_FILTER_CLASS_UNTAGGED alone, an object whose class has tag 0 is skipped and one
    // whose class has tag 3 is reported.
    static bool filtered(jint filter, jlong object_tag, jlong class_tag) {
        return ((filter & JVMTI_HEAP_FILTER_TAGGED) != 0 && object_tag != 0) ||
               ((filter & JVMTI_HEAP_FILTER_UNTAGGED) != 0 && object_tag == 0) ||
               ((filter & JVMTI_HEAP_FILTER_CLASS_TAGGED) != 0 && class_tag != 0) ||
               ((filter & JVMTI_HEAP_FILTER_CLASS_UNTAGGED) != 0 && class_tag == 0);
    }

    void install_heap_entries() {
        table.ForceGarbageCollection = [](jvmtiEnv*) {
            FAKE->calls.emplace_back("ForceGarbageCollection");
            // A failed collection keeps the garbage, so a pass after it still reports those
            // objects.
            if (FAKE->collection_result != JVMTI_ERROR_NONE) return FAKE->collection_result;
            std::erase_if(FAKE->objects, [](const Object& object) { return object.garbage; });
            return JVMTI_ERROR_NONE;
        };
        table.IterateThroughHeap = [](jvmtiEnv*, jint heap_filter, jclass klass, const jvmtiHeapCallbacks* callbacks,
                                      const void* user_data) {
            FAKE->calls.emplace_back("IterateThroughHeap");
            FAKE->iteration = Iteration{heap_filter, klass, *callbacks, user_data};
            for (Object& object : FAKE->objects) {
                jlong class_tag = FAKE->class_tags[object.klass];
                if (callbacks->heap_iteration_callback == nullptr || filtered(heap_filter, object.tag, class_tag)) {
                    continue;
                }
                // The tag goes by address, so what the callback writes stays on the object for
                // later passes. The length -1 marks every object as not an array.
                jint visit = callbacks->heap_iteration_callback(class_tag, object.size, &object.tag, -1,
                                                                const_cast<void*>(user_data));
                // The object that asked for the abort has already been reported; only those after
                // it are left out.
                if ((visit & JVMTI_VISIT_ABORT) != 0) break;
            }
            // Returned after the walk, so even with an error set here the callback has already
            // seen the objects.
            return FAKE->iteration_result;
        };
    }
};

}  // namespace oomsentry::testing
