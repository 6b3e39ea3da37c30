#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <vector>

#include "actions/action.hpp"
#include "actions/evidence_record.hpp"
#include "actions/reserve.hpp"
#include "actions/warmup.hpp"
#include "agent/agent_outputs.hpp"
#include "agent/watchdog.hpp"
#include "jvm/exit_hook.hpp"
#include "jvm/jvmti.hpp"

namespace oomsentry {

// What the controller readies the actions with before they run: each part
// may be absent.
struct EventPreparation {
    // Released before the first action, so that the actions' Java calls
    // find room in the heap.
    std::shared_ptr<HeapReserve> reserve;
    // The actions' Java calls, made ready at VMInit; one under way
    // finishes before the actions run.
    std::shared_ptr<Warmup> warmup;
    // Filled by the actions for the evidence command: the controller notes
    // in it the event's line and the moment, deadline from the threshold's
    // passing, that the watchdog ends the actions.
    std::shared_ptr<EvidenceRecord> record;
    std::chrono::seconds deadline{0};
};

// The event's pipeline: it writes the event's line, asks the heuristic, and
// runs the actions in order once it says yes, each failure on a line of its
// own; its watchdog ends the JVM should that not finish in time. The
// composition root (agent/composition) builds it and every part it holds.
class AgentController final {
public:
    // outputs: where the parts' lines go, kept alive as long as the
    // controller; without a watchdog, nothing ends a handling that hangs.
    AgentController(std::unique_ptr<Heuristic> heuristic, std::vector<std::unique_ptr<Action>> actions,
                    std::unique_ptr<AgentOutputs> outputs, std::unique_ptr<Watchdog> watchdog = nullptr,
                    EventPreparation preparation = {});
    ~AgentController();

    // One exhaustion, the JVM's or a watch's.
    void on_oom(JNIEnv* jni_env, const Event& event);

    // From VMInit on: whether the JVM has begun to exit.
    void watch_exit(env::ExitHook hook) { exit_hook_ = hook; }

    const std::vector<std::unique_ptr<Action>>& actions() const { return actions_; }

private:
    // Runs one action and reports its failure; nothing it throws gets past.
    void run_action(Action& action, JNIEnv* jni_env, const Event& event);
    // Before the actions: why they run and by when, for the evidence command.
    void note_reason(const Event& event);
    // An exhaustion once the JVM has begun to exit: no line, no actions, a bound.
    void bound_the_exit();
    // Whether the JVM has begun to exit: then an event is none of the agent's
    // business. A collector may be stopped already (Shenandoah), so a thread
    // still allocating is refused room, and a kill would only take the exit's
    // own status.
    bool exit_begun() const { return exit_hook_ && exit_hook_->exit_begun(); }

    // First, so destroyed last: every part below may write through them.
    std::unique_ptr<AgentOutputs> outputs_;
    // Set at construction and read-only after, but the exit hook, set at
    // VMInit; all of it is reached only behind the global lock
    // (StaticContext::lock), which so guards the heuristic's and the actions'
    // own state. What other threads share guards itself: the watchdog and
    // the termination log with a mutex, the reserve and the warm-up with
    // atomics.
    std::unique_ptr<Heuristic> heuristic_;
    std::vector<std::unique_ptr<Action>> actions_;
    Output& log_;
    std::unique_ptr<Watchdog> watchdog_;
    EventPreparation preparation_;
    std::optional<env::ExitHook> exit_hook_;
};

}  // namespace oomsentry
