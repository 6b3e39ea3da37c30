#pragma once

#include <string_view>

#include "actions/event.hpp"
#include "base/err.hpp"
#include "jvm/jvmti.hpp"

namespace oomsentry {

// Decides, once per event, whether the actions run.
class Heuristic {
public:
    virtual ~Heuristic() = default;
    virtual bool decide() = 0;
};

// One step of the controller's list, run with the event thread's JNI
// environment and the event, whose flags are the JVM's word unchanged.
class Action {
public:
    virtual ~Action() = default;
    virtual std::string_view name() const = 0;
    virtual Result<> on_oom(JNIEnv* jni_env, const Event& event) = 0;
};

}  // namespace oomsentry
