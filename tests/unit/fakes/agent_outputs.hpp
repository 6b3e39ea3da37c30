#pragma once

#include <memory>

#include "agent/agent_outputs.hpp"
#include "agent/kill_sequence.hpp"

namespace oomsentry::testing {

// The controller's outputs all in one, without a termination log.
inline std::unique_ptr<AgentOutputs> agent_outputs_to(Output& out) {
    return std::make_unique<AgentOutputs>(out, out, out, nullptr, KillSequence::of_this_process());
}

}  // namespace oomsentry::testing
