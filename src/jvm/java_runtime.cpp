/*
 * Gets the JVM's Runtime object by class lookup, method lookup and static call; the first step to
 * fail returns its error.
 */
#include "jvm/java_runtime.hpp"

namespace oomsentry::env {

Result<JavaRuntime> java_runtime(const JniEnv& jni) {
    auto klass = OOMSENTRY_TRY(jni.find_class("java/lang/Runtime"));
    auto get_runtime =
        OOMSENTRY_TRY(jni.static_method<jobject()>(klass, "Runtime.getRuntime", "()Ljava/lang/Runtime;"));
    auto runtime = OOMSENTRY_TRY(jni.call_static(klass, get_runtime));
    return JavaRuntime{klass, runtime};
}

}  // namespace oomsentry::env
