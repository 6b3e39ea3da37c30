#pragma once

#include "actions/action.hpp"
#include "agent/kill_sequence.hpp"

namespace oomsentry {

// One step of the kill sequence: the kill line, the signal to the own process,
// five seconds of pause (after SIGQUIT at the container's event, until the
// thread dump is written). When the watchdog has already started the
// sequence, it waits for the end instead.
class Kill final : public Action {
public:
    Kill(int signal, KillSequence& sequence) : signal_(signal), sequence_(sequence) {}
    std::string_view name() const override { return "Kill"; }
    Result<> on_oom(JNIEnv* jni_env, const Event& event) override;

private:
    int signal_;
    KillSequence& sequence_;
};

}  // namespace oomsentry
