#pragma once

#include "actions/event.hpp"
#include "jvm/jvmti.hpp"

namespace oomsentry {

// Where a watcher of the agent's own hands an exhaustion that the JVM does not
// report as one. The caller is a JVM thread: the actions run on it, with its
// JNI environment.
class ExhaustionSink {
public:
    virtual ~ExhaustionSink() = default;
    virtual void on_exhaustion(JNIEnv* jni_env, const Event& event) = 0;
};

}  // namespace oomsentry
