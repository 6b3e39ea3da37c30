#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "actions/action.hpp"
#include "actions/evidence_record.hpp"
#include "agent/termination_log.hpp"
#include "agent/watchdog.hpp"
#include "actions/reserve.hpp"
#include "actions/warmup.hpp"
#include "jvm/exit_hook.hpp"
#include "jvm/jvmti.hpp"
#include "io/output.hpp"
#include "triggers/container_watch.hpp"
#include "triggers/gc_spiral_decision.hpp"

namespace oomsentry {

// The load result for an option string or a heap dump path that cannot be
// used; the line saying why has been written by then.
inline constexpr jint REJECTED_OPTIONS = JVMTI_ERROR_ILLEGAL_ARGUMENT;

// For a JVM TI call that failed at load: writes the line naming the call and
// the error (name and number), and gives the code for Agent_OnLoad to return.
jint load_failure(Output& err, const Error& error);

// Reports each event, asks the heuristic, and runs the actions in order once
// it says yes; its watchdog ends the JVM should that not finish in time.
class AgentController final {
public:
    // Parses the options and builds the heuristic and the action list: the
    // controller's own lines go to err, the reports to out. On failure, the
    // JVM TI error code that Agent_OnLoad returns.
    static std::expected<std::unique_ptr<AgentController>, jint> create(jvmtiEnv* jvmti, const char* options,
                                                                        Output& err, Output& out);

    // Without a watchdog, nothing ends a handling that hangs.
    AgentController(std::unique_ptr<Heuristic> heuristic, std::vector<std::unique_ptr<Action>> actions, Output& out,
                    std::unique_ptr<Watchdog> watchdog = nullptr);
    ~AgentController();

    // The JVM's ResourceExhausted event.
    void on_resource_exhausted(JNIEnv* jni_env, jint flags);
    // An exhaustion found by one of the agent's own watchers: its line, then
    // the threshold and the actions, as for the JVM's event.
    void on_exhaustion(JNIEnv* jni_env, jint flags, std::string_view first_line);

    // The heap reserve, released before the first action, and the warm-up of
    // the actions' Java calls; either may be null.
    void prepare_for_events(std::shared_ptr<HeapReserve> reserve, std::shared_ptr<Warmup> warmup);
    // The limits of the GC spiral watch, started at VMInit.
    void watch_gc(GcSpiralLimits limits) { gc_limits_ = limits; }
    // The container's memory, watched from VMInit on.
    void watch_container(std::shared_ptr<ContainerWatch> watch) { container_watch_ = std::move(watch); }
    bool needs_vm_init() const {
        return reserve_ != nullptr || warmup_ != nullptr || gc_limits_.has_value() || container_watch_ != nullptr;
    }
    // Once the VM has initialised: starts the thread that allocates the
    // reserve and runs the warm-up. Failures are silent: events then find no
    // reserve, or take the path that looks everything up.
    void on_vm_init(jvmtiEnv* jvmti_env, JNIEnv* jni_env);

    const std::vector<std::unique_ptr<Action>>& actions() const { return actions_; }

    // The record the actions fill for the evidence command: the controller
    // notes in it the event's line and the moment, deadline from the
    // threshold's passing, that the watchdog ends the actions.
    void keep_evidence_record(std::shared_ptr<EvidenceRecord> record, std::chrono::seconds deadline);

private:
    // Runs one action and reports its failure; nothing it throws gets past.
    void run_action(Action& action, JNIEnv* jni_env, jint flags);
    // The event's line is out: the threshold decides, the actions follow.
    void handle(JNIEnv* jni_env, jint flags, std::string_view event_line);
    // Before the actions: why they run and by when, for the evidence command.
    void note_reason(std::string_view event_line);
    // An exhaustion once the JVM has begun to exit: no line, no actions, a bound.
    void bound_the_exit();
    // Whether the JVM has begun to exit: then an event is none of the agent's
    // business. A collector may be stopped already (Shenandoah), so a thread
    // still allocating is refused room, and a kill would only take the exit's
    // own status.
    bool exit_begun() const { return exit_hook_ && exit_hook_->exit_begun(); }

    // Every member but the exit hook is set at load, before any event is
    // enabled, and the pointers are read-only after; the hook is set at
    // VMInit, under the global lock too. The events and the watchers reach the
    // controller only behind the global lock (StaticContext::lock), which so
    // guards the heuristic's and the actions' own state; the lock lives
    // outside, where the analysis cannot follow it. What other threads share
    // guards itself: the watchdog and the termination log with a mutex, the
    // reserve, the warm-up and the container watch with atomics.
    std::unique_ptr<Heuristic> heuristic_;
    std::vector<std::unique_ptr<Action>> actions_;
    Output& out_;
    std::unique_ptr<Watchdog> watchdog_;
    std::shared_ptr<HeapReserve> reserve_;
    std::shared_ptr<Warmup> warmup_;
    std::optional<GcSpiralLimits> gc_limits_;
    std::shared_ptr<ContainerWatch> container_watch_;
    std::optional<env::ExitHook> exit_hook_;  // from VMInit on
    std::shared_ptr<EvidenceRecord> record_;
    std::chrono::seconds deadline_{0};
    // Last: the outputs of everything above may pass through it.
    std::unique_ptr<TerminationLog> termination_log_;
};

}  // namespace oomsentry
