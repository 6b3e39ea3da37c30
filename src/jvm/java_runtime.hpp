#pragma once

#include "base/err.hpp"
#include "jvm/env_jni.hpp"

namespace oomsentry::env {

// java.lang.Runtime.getRuntime(), with its class for the methods' lookups:
// local references of the caller's frame.
struct JavaRuntime {
    jclass klass;
    jobject runtime;
};

Result<JavaRuntime> java_runtime(const JniEnv& jni);

}  // namespace oomsentry::env
