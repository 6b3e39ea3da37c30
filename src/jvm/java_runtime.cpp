/*
 * Fetches the JVM's one Runtime object through JNI: the class gives the static method's ID, that
 * ID gives the object, and the first step to fail ends it with its own error.
 */
#include "jvm/java_runtime.hpp"

namespace oomsentry::env {

Result<JavaRuntime> java_runtime(const JniEnv& jni) {
    auto klass = jni.find_class("java/lang/Runtime");
    if (!klass) return fail(klass.error());
    auto get_runtime = jni.static_method<jobject()>(*klass, "Runtime.getRuntime", "()Ljava/lang/Runtime;");
    if (!get_runtime) return fail(get_runtime.error());
    auto runtime = jni.call_static(*klass, *get_runtime);
    if (!runtime) return fail(runtime.error());
    return JavaRuntime{*klass, *runtime};
}

}  // namespace oomsentry::env
