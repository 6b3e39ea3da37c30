#pragma once

#include <string_view>

#include "jvm/jvmti.hpp"

namespace oomsentry {

// Where a watcher of the agent's own hands an exhaustion that the JVM does not
// report as one. The caller is a JVM thread: the actions run on it, with its
// JNI environment.
class ExhaustionSink {
public:
    virtual ~ExhaustionSink() = default;
    // first_line is the event's own line, without the blank line before it or
    // the line feed after it; flags are the ResourceExhausted bits the actions
    // are given.
    virtual void on_exhaustion(JNIEnv* jni_env, jint flags, std::string_view first_line) = 0;
};

}  // namespace oomsentry
