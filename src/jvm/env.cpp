#include "jvm/env.hpp"

#include "jvm/jvmti_call.hpp"
#include "io/output.hpp"

namespace oomsentry::env {

namespace {

// The one registered event handler: written at load before any event is
// enabled, read-only after (the JVM orders the two).
EventHandler* EVENT_CALLBACKS = nullptr;
// Each thread its own.
thread_local bool AGENT_THREAD = false;

}  // namespace

EventHandler* event_handler() { return EVENT_CALLBACKS; }
void clear_event_handler() { EVENT_CALLBACKS = nullptr; }

void mark_agent_thread() { AGENT_THREAD = true; }
bool on_agent_thread() { return AGENT_THREAD; }

AgentWorkScope::AgentWorkScope() : previous_(AGENT_THREAD) { AGENT_THREAD = true; }
AgentWorkScope::~AgentWorkScope() { AGENT_THREAD = previous_; }

Result<> JvmTiEnv::set_event_handler(EventHandler& handler) const {
    // Stored first, so no event can arrive before its handler.
    EVENT_CALLBACKS = &handler;
    jvmtiEventCallbacks callbacks{};
    callbacks.ResourceExhausted = &env::resource_exhausted;
    callbacks.VMInit = &env::vm_init;
    return call_jvmti(env_, &jvmtiInterface_1_::SetEventCallbacks, "SetEventCallbacks",
                      static_cast<const jvmtiEventCallbacks*>(&callbacks), static_cast<jint>(sizeof(callbacks)));
}

Result<> JvmTiEnv::enable_event(jvmtiEvent event) const {
    return call_jvmti(env_, &jvmtiInterface_1_::SetEventNotificationMode, "SetEventNotificationMode", JVMTI_ENABLE,
                      event, static_cast<jthread>(nullptr));
}

extern "C" void JNICALL resource_exhausted(jvmtiEnv*, JNIEnv* jni_env, jint flags, const void*, const char*) {
    if (on_agent_thread()) return;
    EventHandler* handler = EVENT_CALLBACKS;
    if (handler == nullptr) {
        (void)standard_output().write("No resource exhaustion exit registered\n");
        return;
    }
    AgentWorkScope own_work;
    try {
        handler->on_resource_exhausted(jni_env, flags);
    } catch (...) {
        // Nothing may unwind into the JVM; the event is dropped.
    }
}

extern "C" void JNICALL vm_init(jvmtiEnv* jvmti_env, JNIEnv* jni_env, jthread) {
    EventHandler* handler = EVENT_CALLBACKS;
    if (handler == nullptr) return;
    // An exhaustion that the handler's Java calls meet here is the agent's
    // own; as an event it would wait for the lock this thread holds.
    AgentWorkScope own_work;
    try {
        handler->on_vm_init(jvmti_env, jni_env);
    } catch (...) {
        // Nothing may unwind into the JVM; the events take the path without
        // the reserve and the warm-up.
    }
}

}  // namespace oomsentry::env
