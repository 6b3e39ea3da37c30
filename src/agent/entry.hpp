#pragma once

#include <memory>
#include <mutex>

#include "agent/controller.hpp"
#include "jvm/jvmti.hpp"
#include "triggers/exhaustion_sink.hpp"

namespace oomsentry {

// The JVM TI version asked of GetEnv: 1.2.1.
inline constexpr jint JVMTI_VERSION_REQUESTED = 0x30010201;

struct AgentContext {
    std::unique_ptr<AgentController> controller;
};

// The process-wide context behind the global lock; created on first use,
// never destroyed.
struct StaticContext {
    std::mutex lock;
    AgentContext context;
};
StaticContext& static_context();

jint agent_on_load(JavaVM* vm, const char* options, Output& err, Output& out);

// Where the agent's own watchers hand an exhaustion: behind the global lock,
// as the JVM's event.
ExhaustionSink& trigger_sink();

// The dispatcher registered for ResourceExhausted.
void resource_exhausted(jvmtiEnv* jvmti_env, JNIEnv* jni_env, jint flags);
// The dispatcher registered for VMInit.
void vm_init(jvmtiEnv* jvmti_env, JNIEnv* jni_env);

}  // namespace oomsentry

extern "C" JNIEXPORT jint JNICALL Agent_OnLoad(JavaVM* vm, char* options, void* reserved);
