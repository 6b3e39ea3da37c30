#include "jvm/env.hpp"

#include <cstring>

#include "jvm/jvmti_buffer.hpp"
#include "jvm/jvmti_call.hpp"
#include "io/output.hpp"

namespace oomsentry::env {

namespace {

// The one registered event handler: written at load before any event is
// enabled, read-only after (the JVM orders the two).
EventHandler* EVENT_CALLBACKS = nullptr;
// Each thread its own.
thread_local bool AGENT_THREAD = false;
// HotSpot's names for them.
constexpr const char* EVIDENCE_THREADS[] = {"Attach Listener"};

}  // namespace

bool on_evidence_thread(jvmtiEnv* jvmti_env, JNIEnv* jni_env) {
    jvmtiThreadInfo info{};
    if (!call_jvmti(jvmti_env, &jvmtiInterface_1_::GetThreadInfo, "GetThreadInfo", static_cast<jthread>(nullptr),
                    &info)) {
        return false;
    }
    JvmtiBuffer owned_name(jvmti_env);
    owned_name.attach(info.name);
    if (jni_env != nullptr) {
        if (info.thread_group != nullptr) jni_env->DeleteLocalRef(info.thread_group);
        if (info.context_class_loader != nullptr) jni_env->DeleteLocalRef(info.context_class_loader);
    }
    if (info.name == nullptr) return false;
    for (const char* name : EVIDENCE_THREADS) {
        if (std::strcmp(info.name, name) == 0) return true;
    }
    return false;
}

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
    callbacks.VMDeath = &env::vm_death;
    return call_jvmti(env_, &jvmtiInterface_1_::SetEventCallbacks, "SetEventCallbacks",
                      static_cast<const jvmtiEventCallbacks*>(&callbacks), static_cast<jint>(sizeof(callbacks)));
}

Result<> JvmTiEnv::enable_event(jvmtiEvent event) const {
    return call_jvmti(env_, &jvmtiInterface_1_::SetEventNotificationMode, "SetEventNotificationMode", JVMTI_ENABLE,
                      event, static_cast<jthread>(nullptr));
}

extern "C" void JNICALL resource_exhausted(jvmtiEnv* jvmti_env, JNIEnv* jni_env, jint flags, const void*,
                                           const char* description) {
    if (on_agent_thread()) return;
    if (jvmti_env != nullptr && on_evidence_thread(jvmti_env, jni_env)) return;
    EventHandler* handler = EVENT_CALLBACKS;
    if (handler == nullptr) {
        (void)standard_output().write("No resource exhaustion exit registered\n");
        return;
    }
    AgentWorkScope own_work;
    try {
        handler->on_resource_exhausted(jni_env, flags, description);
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

extern "C" void JNICALL vm_death(jvmtiEnv*, JNIEnv*) {
    EventHandler* handler = EVENT_CALLBACKS;
    if (handler == nullptr) return;
    try {
        handler->on_vm_death();
    } catch (...) {
        // Nothing may unwind into the JVM.
    }
}

}  // namespace oomsentry::env
