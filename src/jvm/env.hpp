#pragma once

#include "base/err.hpp"
#include "heap/recorder.hpp"
#include "heap/tagger.hpp"
#include "jvm/jvmti.hpp"

namespace oomsentry::env {

using ResourceExhaustedHandler = void (*)(jvmtiEnv* jvmti_env, JNIEnv* jni_env, jint flags);
using VmInitHandler = void (*)(jvmtiEnv* jvmti_env, JNIEnv* jni_env);

// The operations of the JVM TI environment that the agent uses.
class JvmTI {
public:
    virtual ~JvmTI() = default;
    virtual Result<> on_resource_exhausted(ResourceExhaustedHandler handler) const = 0;
    virtual Result<> enable_object_tagging() const = 0;
    virtual Result<> tag_loaded_classes(heap::Tag& tagger) const = 0;
    // A full collection: afterwards the heap holds only live objects.
    virtual Result<> collect_garbage() const = 0;
    // Reports every object in the heap whose class carries a tag, once each,
    // with its class's tag and its size. Tags no object.
    virtual Result<> iterate_heap(heap::Recorder& recorder) const = 0;
};

// A copyable handle on the jvmtiEnv pointer; owns nothing.
class JvmTiEnv final : public JvmTI {
public:
    explicit JvmTiEnv(jvmtiEnv* env) : env_(env) {}
    Result<> on_resource_exhausted(ResourceExhaustedHandler handler) const override;
    Result<> enable_object_tagging() const override;
    Result<> tag_loaded_classes(heap::Tag& tagger) const override;
    Result<> collect_garbage() const override;
    Result<> iterate_heap(heap::Recorder& recorder) const override;

    // Stores the handler and enables VMInit; the callback record keeps the
    // ResourceExhausted entry, whichever of the two is registered first.
    Result<> on_vm_init(VmInitHandler handler) const;

    jvmtiEnv* raw() const { return env_; }

private:
    jvmtiEnv* env_;
};

// The handlers registered with the JVM; written before the event is enabled,
// only read afterwards.
struct EventCallbacks {
    ResourceExhaustedHandler resource_exhausted = nullptr;
    VmInitHandler vm_init = nullptr;
};
extern EventCallbacks EVENT_CALLBACKS;

// Marks the calling thread as one the agent started. An exhaustion that its
// own Java calls meet is not the application's: the event is not passed on.
void mark_agent_thread();
bool on_agent_thread();

// The same for the lifetime of the scope: the agent's own work on a thread
// of the JVM's (the VMInit callback's Java calls).
class AgentWorkScope {
public:
    AgentWorkScope();
    ~AgentWorkScope();
    AgentWorkScope(const AgentWorkScope&) = delete;
    AgentWorkScope& operator=(const AgentWorkScope&) = delete;

private:
    bool previous_;
};

extern "C" {
void JNICALL resource_exhausted(jvmtiEnv* jvmti_env, JNIEnv* jni_env, jint flags, const void* reserved,
                                const char* description);
void JNICALL vm_init(jvmtiEnv* jvmti_env, JNIEnv* jni_env, jthread thread);
jint JNICALL heapIterationCallback(jlong class_tag, jlong size, jlong* tag_ptr, jint length, void* user_data);
}

}  // namespace oomsentry::env
