/*
 * Routes the agent's outputs through the termination log, if there is one, and keeps that log
 * registered with the kill sequence until destruction.
 */
#include "agent/agent_outputs.hpp"

namespace oomsentry {

AgentOutputs::AgentOutputs(Output& err, Output& out, Output& err_now, std::unique_ptr<TerminationLog> termination_log,
                           KillSequence& kill_sequence)
    : termination_log_(std::move(termination_log)),
      kill_sequence_(kill_sequence),
      paced_report_(through(termination_log_.get(), out)),
      outputs_{through(termination_log_.get(), err), paced_report_, through(termination_log_.get(), err_now)} {
    if (termination_log_) kill_sequence_.notify(termination_log_.get());
}

AgentOutputs::~AgentOutputs() {
    // Runs before the members are destroyed, so the sequence never holds a dead log.
    if (termination_log_) kill_sequence_.notify(nullptr);
}

}  // namespace oomsentry
