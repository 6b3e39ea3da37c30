/*
 * Builds a Java Thread by its String constructor and leaves it unstarted; new_object makes the
 * Java String from the name, and a failed lookup returns before anything is constructed.
 */
#include "jvm/java_thread.hpp"

namespace oomsentry::env {

Result<jobject> new_thread_object(const JniEnv& jni, std::string_view name) {
    auto thread_class = jni.find_class("java/lang/Thread");
    if (!thread_class) return fail(thread_class.error());
    auto constructor = jni.method<void(std::string_view)>(*thread_class, "Thread.<init>", "(Ljava/lang/String;)V");
    if (!constructor) return fail(constructor.error());
    return jni.new_object(*thread_class, *constructor, name);
}

}  // namespace oomsentry::env
