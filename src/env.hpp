#pragma once

#include "err.hpp"
#include "heap/recorder.hpp"
#include "heap/tagger.hpp"
#include "jvmti.hpp"

namespace oomsentry::env {

using ResourceExhaustedHandler = void (*)(jvmtiEnv* jvmti_env, JNIEnv* jni_env, jint flags);

// The operations of the JVM TI environment that the agent uses.
class JvmTI {
public:
    virtual ~JvmTI() = default;
    virtual Result<> on_resource_exhausted(ResourceExhaustedHandler handler) const = 0;
    virtual Result<> enable_object_tagging() const = 0;
    virtual Result<> tag_loaded_classes(heap::Tag& tagger) const = 0;
    virtual Result<> traverse_live_heap(heap::Recorder& recorder) const = 0;
};

// A copyable handle on the jvmtiEnv pointer; owns nothing.
class JvmTiEnv final : public JvmTI {
public:
    explicit JvmTiEnv(jvmtiEnv* env) : env_(env) {}
    Result<> on_resource_exhausted(ResourceExhaustedHandler handler) const override;
    Result<> enable_object_tagging() const override;
    Result<> tag_loaded_classes(heap::Tag& tagger) const override;
    Result<> traverse_live_heap(heap::Recorder& recorder) const override;

    jvmtiEnv* raw() const { return env_; }

private:
    jvmtiEnv* env_;
};

// The handlers registered with the JVM; written before the event is enabled,
// only read afterwards.
struct EventCallbacks {
    ResourceExhaustedHandler resource_exhausted = nullptr;
};
extern EventCallbacks EVENT_CALLBACKS;

// The visited mark that the heap walk sets in object tags.
inline constexpr jlong VISITED_MARK = jlong{1} << 31;

extern "C" {
void JNICALL resource_exhausted(jvmtiEnv* jvmti_env, JNIEnv* jni_env, jint flags, const void* reserved,
                                const char* description);
jint JNICALL heapReferenceCallback(jvmtiHeapReferenceKind reference_kind, const jvmtiHeapReferenceInfo* reference_info,
                                   jlong class_tag, jlong referrer_class_tag, jlong size, jlong* tag_ptr,
                                   jlong* referrer_tag_ptr, jint length, void* user_data);
}

}  // namespace oomsentry::env
