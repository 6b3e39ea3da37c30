#include "jvm/env.hpp"

#include "jvm/jvmti_call.hpp"
#include "io/output.hpp"

namespace oomsentry::env {

EventCallbacks EVENT_CALLBACKS;

namespace {

thread_local bool AGENT_THREAD = false;

// SetEventCallbacks replaces the whole record, so it always carries the
// ResourceExhausted callback (which copes with no handler) and VMInit's once
// its handler is stored.
Result<> install_callbacks(jvmtiEnv* env) {
    jvmtiEventCallbacks callbacks{};
    callbacks.ResourceExhausted = &env::resource_exhausted;
    if (EVENT_CALLBACKS.vm_init != nullptr) callbacks.VMInit = &env::vm_init;
    return call_jvmti(env, &jvmtiInterface_1_::SetEventCallbacks, "SetEventCallbacks",
                      static_cast<const jvmtiEventCallbacks*>(&callbacks), static_cast<jint>(sizeof(callbacks)));
}

Result<> enable_event(jvmtiEnv* env, jvmtiEvent event) {
    return call_jvmti(env, &jvmtiInterface_1_::SetEventNotificationMode, "SetEventNotificationMode", JVMTI_ENABLE,
                      event, static_cast<jthread>(nullptr));
}

}  // namespace

void mark_agent_thread() { AGENT_THREAD = true; }
bool on_agent_thread() { return AGENT_THREAD; }

AgentWorkScope::AgentWorkScope() : previous_(AGENT_THREAD) { AGENT_THREAD = true; }
AgentWorkScope::~AgentWorkScope() { AGENT_THREAD = previous_; }

Result<> JvmTiEnv::on_resource_exhausted(ResourceExhaustedHandler handler) const {
    // Stored first, so the event can never arrive before its handler.
    EVENT_CALLBACKS.resource_exhausted = handler;
    auto registered = install_callbacks(env_);
    if (!registered) return registered;
    return enable_event(env_, JVMTI_EVENT_RESOURCE_EXHAUSTED);
}

Result<> JvmTiEnv::on_vm_init(VmInitHandler handler) const {
    EVENT_CALLBACKS.vm_init = handler;
    auto registered = install_callbacks(env_);
    if (!registered) return registered;
    return enable_event(env_, JVMTI_EVENT_VM_INIT);
}

extern "C" void JNICALL resource_exhausted(jvmtiEnv* jvmti_env, JNIEnv* jni_env, jint flags, const void*,
                                           const char*) {
    if (on_agent_thread()) return;
    ResourceExhaustedHandler handler = EVENT_CALLBACKS.resource_exhausted;
    if (handler != nullptr) {
        handler(jvmti_env, jni_env, flags);
        return;
    }
    (void)standard_output().write("No resource exhaustion exit registered\n");
}

extern "C" void JNICALL vm_init(jvmtiEnv* jvmti_env, JNIEnv* jni_env, jthread) {
    VmInitHandler handler = EVENT_CALLBACKS.vm_init;
    if (handler != nullptr) handler(jvmti_env, jni_env);
}

}  // namespace oomsentry::env
