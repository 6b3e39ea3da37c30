#pragma once

#include <memory>

#include "agent/controller.hpp"
#include "base/mutex.hpp"
#include "jvm/env.hpp"
#include "jvm/jvmti.hpp"
#include "triggers/exhaustion_sink.hpp"

namespace oomsentry {

// The JVM TI version asked of GetEnv: 1.2.1.
inline constexpr jint JVMTI_VERSION_REQUESTED = 0x30010201;

// The process-wide context: the controller behind the global lock. Created on
// first use and never destroyed, not even at exit: the watchdog and the
// agent's threads may run actions over it to the process's last instant,
// after exit() has begun on the VM thread.
struct AgentContext {
    std::unique_ptr<AgentController> controller;
};
struct StaticContext {
    Mutex lock;
    AgentContext context GUARDED_BY(lock);
};
StaticContext& static_context();

jint agent_on_load(JavaVM* vm, const char* options, Output& err, Output& out);

// The handler of the JVM's events: each one goes to the controller behind
// the global lock. Never destroyed, like the context.
env::EventHandler& controller_events();

// Where the agent's own watchers hand an exhaustion: behind the global lock,
// as the JVM's event.
ExhaustionSink& trigger_sink();

}  // namespace oomsentry

extern "C" JNIEXPORT jint JNICALL Agent_OnLoad(JavaVM* vm, char* options, void* reserved);
