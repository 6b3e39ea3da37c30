#include "agent/controller.hpp"

#include <string>

#include "io/fixed_line.hpp"

namespace oomsentry {

namespace {

// Far longer than a warm-up takes; it cannot block on anything the event holds.
constexpr std::chrono::milliseconds WARM_UP_WAIT{5000};

}  // namespace

AgentController::AgentController(std::unique_ptr<Heuristic> heuristic, std::vector<std::unique_ptr<Action>> actions,
                                 std::unique_ptr<AgentOutputs> outputs, std::unique_ptr<Watchdog> watchdog,
                                 EventPreparation preparation)
    : outputs_(std::move(outputs)),
      heuristic_(std::move(heuristic)),
      actions_(std::move(actions)),
      log_(outputs_->outputs().log),
      watchdog_(std::move(watchdog)),
      preparation_(std::move(preparation)) {}

AgentController::~AgentController() {
    watchdog_.reset();
    heuristic_.reset();
    for (auto& action : actions_) action.reset();
}

void AgentController::run_action(Action& action, JNIEnv* jni_env, const Event& event) {
    try {
        auto result = action.on_oom(jni_env, event);
        if (result) return;
        // An action that cannot run without a new thread steps aside by
        // design: that is no failure to look into.
        if (std::holds_alternative<Error::ActionUnavailableOnThreadExhaustion>(result.error().variant())) {
            (void)log_.write_fact(Fact::skipped,
                                  std::string(action.name()) + " skipped: " + to_string(result.error()) + "\n");
            return;
        }
        (void)log_.write_fact(Fact::error, "ERROR: " + std::string(action.name()) + " action failed: " +
                                               to_string(result.error()) + "\n");
    } catch (...) {
        // Native memory can run out too (a histogram of a huge class count),
        // and then no error line can be built either: this one is built in
        // place. The actions after this one, the kills above all, must still run.
        FixedLine<160> line;
        line << "ERROR: " << action.name() << " action failed: native memory exhausted\n";
        (void)log_.write_fact(Fact::error, line.view());
    }
}

void AgentController::on_oom(JNIEnv* jni_env, const Event& event) {
    if (exit_begun()) return bound_the_exit();
    // Standard error can be a pipe that nobody drains: even the event's own
    // lines may never finish, with the global lock held.
    if (watchdog_) watchdog_->arm(Watchdog::Phase::Event);
    // A line that cannot be written is dropped: the actions, the kills above
    // all, must still run. Built in place, as native memory may be exhausted.
    FixedLine<520> line;
    line << "\n" << event.line() << "\n";
    (void)log_.write_fact(Fact::event, line.view());
    // The summary names what ran out in the JVM's words where the line cannot.
    if (event.summary_line() != event.line()) log_.note_fact(Fact::event, event.summary_line());

    if (heuristic_->decide()) {
        if (watchdog_) watchdog_->arm(Watchdog::Phase::Actions);
        note_reason(event);
        // Before the first action: the histogram's collection and the dump's
        // and report's Java calls can then use the room.
        if (preparation_.reserve) preparation_.reserve->release(env::JniEnv(jni_env));
        // A warm-up under way finishes first, in that room or failing for want
        // of it, rather than sharing it with the actions' own lookups.
        if (preparation_.warmup) (void)preparation_.warmup->wait_until_idle(WARM_UP_WAIT);
        for (auto& action : actions_) run_action(*action, jni_env, event);
    } else if (event.oom_error()) {
        (void)log_.write("\nThe JVM is about to throw a java.lang.OutOfMemoryError.\n");
    }
    if (watchdog_) watchdog_->disarm();
}

void AgentController::bound_the_exit() {
    // The exit keeps its own status if it completes; if it hangs, the
    // watchdog ends the JVM.
    if (watchdog_) watchdog_->arm_for_exit();
}

void AgentController::note_reason(const Event& event) {
    EvidenceRecord* record = preparation_.record.get();
    if (record == nullptr) return;
    try {
        record->reason.assign(event.summary_line());
    } catch (...) {
        // No memory for it: the command runs without the reason.
    }
    record->deadline = std::chrono::steady_clock::now() + preparation_.deadline;
}

}  // namespace oomsentry
