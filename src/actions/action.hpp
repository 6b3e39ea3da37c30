#pragma once

#include <string_view>

#include "base/err.hpp"
#include "jvm/jvmti.hpp"

namespace oomsentry {

// The JVM TI ResourceExhausted flag bits, passed unchanged to every action.
inline constexpr jint OOM_ERROR = JVMTI_RESOURCE_EXHAUSTED_OOM_ERROR;
inline constexpr jint JAVA_HEAP = JVMTI_RESOURCE_EXHAUSTED_JAVA_HEAP;
inline constexpr jint THREADS = JVMTI_RESOURCE_EXHAUSTED_THREADS;
// Not the JVM's: the agent's container watch saw the memory near the limit.
inline constexpr jint CONTAINER_MEMORY = 0x10000;

// Decides, once per event, whether the actions run.
class Heuristic {
public:
    virtual ~Heuristic() = default;
    virtual bool decide() = 0;
};

// One step of the controller's list, run with the event thread's JNI
// environment and the event's flags.
class Action {
public:
    virtual ~Action() = default;
    virtual std::string_view name() const = 0;
    virtual Result<> on_oom(JNIEnv* jni_env, jint flags) = 0;
};

}  // namespace oomsentry
