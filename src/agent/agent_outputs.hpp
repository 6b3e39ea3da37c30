#pragma once

#include <memory>

#include "agent/kill_sequence.hpp"
#include "agent/termination_log.hpp"
#include "io/outputs.hpp"

namespace oomsentry {

// The one set of outputs every part of the agent writes through: standard
// error, standard output with its pause, and standard error without waiting,
// each through the termination log when there is one, which then hears of
// the kill sequence's start.
class AgentOutputs {
public:
    AgentOutputs(Output& err, Output& out, Output& err_now, std::unique_ptr<TerminationLog> termination_log,
                 KillSequence& kill_sequence);
    ~AgentOutputs();
    AgentOutputs(const AgentOutputs&) = delete;
    AgentOutputs& operator=(const AgentOutputs&) = delete;

    const Outputs& outputs() const { return outputs_; }

private:
    static Output& through(TerminationLog* log, Output& inner) { return log ? log->tee(inner) : inner; }

    std::unique_ptr<TerminationLog> termination_log_;
    KillSequence& kill_sequence_;
    PacedOutput paced_report_;
    Outputs outputs_;
};

}  // namespace oomsentry
