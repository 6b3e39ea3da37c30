#pragma once

#include "agentcontroller/action.hpp"
#include "output.hpp"

namespace oomsentry::agentcontroller {

// Sends a signal to the own process, then waits five seconds.
class Kill final : public Action {
public:
    Kill(int signal, Output& err) : signal_(signal), err_(err) {}
    std::string_view name() const override { return "Kill"; }
    Result<> on_oom(JNIEnv* jni_env, jint flags) override;

private:
    int signal_;
    Output& err_;
};

}  // namespace oomsentry::agentcontroller
