#pragma once

#include <memory>

#include "agent/composition.hpp"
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
    // What VMInit starts for that controller.
    std::unique_ptr<VmInitStart> vm_init;
};
struct StaticContext {
    Mutex lock;
    AgentContext context GUARDED_BY(lock);
};
StaticContext& static_context();

jint agent_on_load(JavaVM* vm, const char* options, Output& err, Output& out);

// The handler of the JVM's events and of the watches' exhaustions: each one
// goes to the controller behind the global lock. Never destroyed, like the
// context.
env::EventHandler& controller_events();

// Where the watches hand their exhaustions, the way of the JVM's events: the
// composition root gives it to each watch it builds.
ExhaustionSink& watch_sink();

// The load result for an option string or a part the options ask for that
// cannot be had: the line saying why has been written by then.
inline constexpr jint REJECTED_OPTIONS = JVMTI_ERROR_ILLEGAL_ARGUMENT;

// The one place a load's error is printed: the line, and the code that
// Agent_OnLoad returns (a JVM TI call's own error code, with its name).
jint load_failure(Output& err, const Error& error);

}  // namespace oomsentry

extern "C" JNIEXPORT jint JNICALL Agent_OnLoad(JavaVM* vm, char* options, void* reserved);
