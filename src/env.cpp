/*
 * Connects the JVM's resource-exhausted event to one process-wide handler. on_resource_exhausted
 * stores the handler, registers the C callback and then enables the event. From then on the JVM
 * calls resource_exhausted, which passes the environment and the flags on to the stored handler.
 */
#include "env.hpp"

#include "jvmti_call.hpp"
#include "output.hpp"

namespace oomsentry::env {

EventCallbacks EVENT_CALLBACKS;

Result<> JvmTiEnv::on_resource_exhausted(ResourceExhaustedHandler handler) const {
    // Stored first, so the event can never arrive before its handler.
    EVENT_CALLBACKS.resource_exhausted = handler;

    jvmtiEventCallbacks callbacks{};
    callbacks.ResourceExhausted = &env::resource_exhausted;
    // SetEventCallbacks replaces the environment's whole callback table, so the members left null
    // here leave the other events without a callback.
    auto registered = call_jvmti(env_, &jvmtiInterface_1_::SetEventCallbacks, "SetEventCallbacks",
                                 static_cast<const jvmtiEventCallbacks*>(&callbacks),
                                 static_cast<jint>(sizeof(callbacks)));
    if (!registered) return registered;
    // The null thread enables the event for all threads.
    return call_jvmti(env_, &jvmtiInterface_1_::SetEventNotificationMode, "SetEventNotificationMode", JVMTI_ENABLE,
                      JVMTI_EVENT_RESOURCE_EXHAUSTED, static_cast<jthread>(nullptr));
}

extern "C" void JNICALL resource_exhausted(jvmtiEnv* jvmti_env, JNIEnv* jni_env, jint flags, const void*,
                                           const char*) {
    ResourceExhaustedHandler handler = EVENT_CALLBACKS.resource_exhausted;
    if (handler != nullptr) {
        handler(jvmti_env, jni_env, flags);
        return;
    }
    (void)standard_output().write("No resource exhaustion exit registered\n");
}

}  // namespace oomsentry::env
