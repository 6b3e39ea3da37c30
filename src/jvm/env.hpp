#pragma once

#include "base/err.hpp"
#include "heap/recorder.hpp"
#include "heap/tagger.hpp"
#include "jvm/jvmti.hpp"

namespace oomsentry::env {

// What the agent does with the JVM's events. The JVM's callbacks pass each
// one on here, unless the thread is doing the agent's own work, and catch
// whatever it throws.
class EventHandler {
public:
    virtual ~EventHandler() = default;
    // description: the JVM's own words for what ran out, or null.
    virtual void on_resource_exhausted(JNIEnv* jni_env, jint flags, const char* description) = 0;
    virtual void on_vm_init(jvmtiEnv* jvmti_env, JNIEnv* jni_env) = 0;
    // The JVM is exiting (not at a kill): no Java, no lock an event may hold.
    virtual void on_vm_death() {}
};

// The operations of the JVM TI environment that the agent uses.
class JvmTI {
public:
    virtual ~JvmTI() = default;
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
    Result<> enable_object_tagging() const override;
    Result<> tag_loaded_classes(heap::Tag& tagger) const override;
    Result<> collect_garbage() const override;
    Result<> iterate_heap(heap::Recorder& recorder) const override;

    // Stores the handler, which must live as long as the process, and
    // installs the agent's callbacks, all of them at once: SetEventCallbacks
    // replaces the whole record. No event is enabled yet.
    Result<> set_event_handler(EventHandler& handler) const;
    // For every thread.
    Result<> enable_event(jvmtiEvent event) const;

    jvmtiEnv* raw() const { return env_; }

private:
    jvmtiEnv* env_;
};

// The handler given to set_event_handler, or null; written before any event
// is enabled, only read afterwards.
EventHandler* event_handler();
// Forgets the handler (for tests).
void clear_event_handler();

// Marks the calling thread as one the agent started. An exhaustion that its
// own Java calls meet is not the application's: the event is not passed on.
// The one guard against re-entry: on a thread that handles an event, the
// action's own exhaustion would wait for the lock the handling holds.
void mark_agent_thread();
bool on_agent_thread();

// The same for the lifetime of the scope: the agent's own work on a thread
// of the JVM's (an event's handling, the VMInit callback's Java calls).
class AgentWorkScope {
public:
    AgentWorkScope();
    ~AgentWorkScope();
    AgentWorkScope(const AgentWorkScope&) = delete;
    AgentWorkScope& operator=(const AgentWorkScope&) = delete;

private:
    bool previous_;
};

// Whether the calling thread is the JVM's own that serves the agent's
// evidence: the attach listener, which runs the diagnostic commands the agent
// sends (the flight recorder's in Java). An exhaustion on it is not the
// application's, and handled as an event it would wait for the lock that the
// handling holds while it waits for the listener. The recorder's own Java
// thread is left to wait like the application's: running on, it would take
// the room the recorder's commands need.
bool on_evidence_thread(jvmtiEnv* jvmti_env, JNIEnv* jni_env);

extern "C" {
void JNICALL resource_exhausted(jvmtiEnv* jvmti_env, JNIEnv* jni_env, jint flags, const void* reserved,
                                const char* description);
void JNICALL vm_init(jvmtiEnv* jvmti_env, JNIEnv* jni_env, jthread thread);
void JNICALL vm_death(jvmtiEnv* jvmti_env, JNIEnv* jni_env);
jint JNICALL heap_iteration_callback(jlong class_tag, jlong size, jlong* tag_ptr, jint length, void* user_data);
}

}  // namespace oomsentry::env
