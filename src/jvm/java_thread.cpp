/*
 * Builds a Thread through its one-String constructor; the name is passed as a string_view, which
 * the call makes a Java String.
 */
#include "jvm/java_thread.hpp"

namespace oomsentry::env {

Result<jobject> new_thread_object(const JniEnv& jni, std::string_view name) {
    auto thread_class = OOMSENTRY_TRY(jni.find_class("java/lang/Thread"));
    auto constructor =
        OOMSENTRY_TRY(jni.method<void(std::string_view)>(thread_class, "Thread.<init>", "(Ljava/lang/String;)V"));
    return jni.new_object(thread_class, constructor, name);
}

}  // namespace oomsentry::env
