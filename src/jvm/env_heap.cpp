#include <string>

#include "jvm/env.hpp"
#include "jvm/jvmti_buffer.hpp"
#include "jvm/jvmti_call.hpp"
#include "io/utf8.hpp"

namespace oomsentry::env {

Result<> JvmTiEnv::enable_object_tagging() const {
    jvmtiCapabilities capabilities{};
    auto got = call_jvmti(env_, &jvmtiInterface_1_::GetCapabilities, "GetCapabilities", &capabilities);
    if (!got) return got;
    capabilities.can_tag_objects = 1;
    return call_jvmti(env_, &jvmtiInterface_1_::AddCapabilities, "AddCapabilities",
                      static_cast<const jvmtiCapabilities*>(&capabilities));
}

namespace {

Result<> tag_class(jvmtiEnv* env, jclass klass, heap::Tag& tagger) {
    char* raw_signature = nullptr;
    auto got = call_jvmti(env, &jvmtiInterface_1_::GetClassSignature, "GetClassSignature", klass, &raw_signature,
                          static_cast<char**>(nullptr));
    if (!got) return got;
    JvmtiBuffer signature(env);
    signature.attach(raw_signature);

    std::string text = modified_utf8_to_utf8(raw_signature);
    jlong tag = tagger.class_tag(text);
    auto tagged = call_jvmti(env, &jvmtiInterface_1_::SetTag, "SetTag", static_cast<jobject>(klass), tag);
    if (!tagged) return tagged;  // the signature is still released, its error ignored
    return signature.release();
}

}  // namespace

Result<> JvmTiEnv::tag_loaded_classes(heap::Tag& tagger) const {
    jint count = 0;
    jclass* raw_classes = nullptr;
    auto got = call_jvmti(env_, &jvmtiInterface_1_::GetLoadedClasses, "GetLoadedClasses", &count, &raw_classes);
    if (!got) return got;
    JvmtiBuffer classes(env_);
    classes.attach(raw_classes);

    for (jint i = 0; i < count; ++i) {
        auto tagged = tag_class(env_, raw_classes[i], tagger);
        if (!tagged) return tagged;  // the class array is still released, its error ignored
    }
    return classes.release();
}

Result<> JvmTiEnv::collect_garbage() const {
    return call_jvmti(env_, &jvmtiInterface_1_::ForceGarbageCollection, "ForceGarbageCollection");
}

// The JVM leaves out objects of untagged classes, those loaded after the
// tagging pass, so the callback never sees them.
Result<> JvmTiEnv::iterate_heap(heap::Recorder& recorder) const {
    jvmtiHeapCallbacks callbacks{};
    callbacks.heap_iteration_callback = &heap_iteration_callback;
    return call_jvmti(env_, &jvmtiInterface_1_::IterateThroughHeap, "IterateThroughHeap",
                      jint{JVMTI_HEAP_FILTER_CLASS_UNTAGGED}, static_cast<jclass>(nullptr),
                      static_cast<const jvmtiHeapCallbacks*>(&callbacks), static_cast<const void*>(&recorder));
}

// Runs for every object in the heap: one recorder call, nothing else. The
// object's own tag is left alone, so the JVM keeps no tag for it.
extern "C" jint JNICALL heap_iteration_callback(jlong class_tag, jlong size, jlong*, jint, void* user_data) {
    static_cast<heap::Recorder*>(user_data)->record(class_tag, size);
    return 0;
}

}  // namespace oomsentry::env
