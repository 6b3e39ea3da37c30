#pragma once

#include "base/err.hpp"
#include "jvm/env_jni.hpp"
#include "jvm/jvmti.hpp"

namespace oomsentry::env {

// Whether the JVM has begun to exit (System.exit, or its last non-daemon
// thread ended): a Thread of the agent's handed to Runtime.addShutdownHook,
// which the JVM starts only then. From that moment a collector may already be
// stopped (Shenandoah cancels its cycles before the last threads end), so a
// thread still allocating is refused room the heap would otherwise give it.
class ExitHook {
public:
    // At VMInit. Refused when the JVM refuses the hook (a security manager).
    static Result<ExitHook> add(jvmtiEnv* jvmti, const JniEnv& jni);

    // One JVM TI call that allocates nothing and runs no Java: safe in an
    // exhaustion event. False when the thread's state cannot be read.
    bool exit_begun() const;

private:
    ExitHook(jvmtiEnv* jvmti, jobject hook) : jvmti_(jvmti), hook_(hook) {}
    jvmtiEnv* jvmti_;
    jobject hook_;  // a global reference, kept for the JVM's life
};

}  // namespace oomsentry::env
