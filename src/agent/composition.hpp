#pragma once

#include <memory>
#include <optional>

#include "actions/reserve.hpp"
#include "actions/warmup.hpp"
#include "agent/controller.hpp"
#include "base/err.hpp"
#include "io/output.hpp"
#include "jvm/jvmti.hpp"
#include "triggers/container_watch.hpp"
#include "triggers/exhaustion_sink.hpp"
#include "triggers/gc_spiral_decision.hpp"

namespace oomsentry {

// What starts once the JVM can run Java (VMInit): the watch of its exit, the
// reserve and the warm-up on their thread, and the agent's own watches,
// which hand their exhaustions to the sink they were built with.
class VmInitStart {
public:
    VmInitStart(std::shared_ptr<HeapReserve> reserve, std::shared_ptr<Warmup> warmup,
                std::optional<GcSpiralLimits> gc_limits, std::shared_ptr<ContainerWatch> container_watch,
                ExhaustionSink& sink, Output& log)
        : reserve_(std::move(reserve)),
          warmup_(std::move(warmup)),
          gc_limits_(gc_limits),
          container_watch_(std::move(container_watch)),
          sink_(sink),
          log_(log) {}

    // Whether there is anything to start: without it, VMInit need not be enabled.
    bool needed() const {
        return reserve_ != nullptr || warmup_ != nullptr || gc_limits_.has_value() || container_watch_ != nullptr;
    }

    // On the VMInit thread, behind the global lock as the events. A part that
    // cannot start says so in one line; the events then go without it.
    void start(jvmtiEnv* jvmti_env, JNIEnv* jni_env, AgentController& controller);

private:
    std::shared_ptr<HeapReserve> reserve_;
    std::shared_ptr<Warmup> warmup_;
    std::optional<GcSpiralLimits> gc_limits_;
    std::shared_ptr<ContainerWatch> container_watch_;
    ExhaustionSink& sink_;
    Output& log_;
};

// The agent as the options make it: the controller with its actions, and
// what VMInit starts.
struct ComposedAgent {
    std::unique_ptr<AgentController> controller;
    std::unique_ptr<VmInitStart> vm_init;
};

// The one place that builds the agent's parts from the option string, each
// default written once in the options: err and out are the process's
// streams, which the parts reach through the termination log; sink is where
// the watches hand their exhaustions. Writes the start-up warnings; the
// error of an option or a part that cannot be had is the caller's to print.
Result<ComposedAgent> compose_agent(jvmtiEnv* jvmti, const char* options, Output& err, Output& out,
                                    ExhaustionSink& sink);

}  // namespace oomsentry
