#include "jvm/exit_hook.hpp"

#include "jvm/java_runtime.hpp"
#include "jvm/java_thread.hpp"
#include "jvm/jvmti_call.hpp"

namespace oomsentry::env {

Result<ExitHook> ExitHook::add(jvmtiEnv* jvmti, const JniEnv& jni) {
    // Its run() does nothing: only its start counts.
    auto thread = OOMSENTRY_TRY(new_thread_object(jni, "oomsentry exit hook"));
    auto runtime = OOMSENTRY_TRY(java_runtime(jni));
    auto add_hook =
        OOMSENTRY_TRY(jni.method<void(jobject)>(runtime.klass, "Runtime.addShutdownHook", "(Ljava/lang/Thread;)V"));
    OOMSENTRY_TRY(jni.call(runtime.runtime, add_hook, thread));
    auto hook = OOMSENTRY_TRY(jni.new_global_ref(thread));
    return ExitHook(jvmti, hook);
}

bool ExitHook::exit_begun() const {
    jint state = 0;
    auto read = call_jvmti(jvmti_, &jvmtiInterface_1_::GetThreadState, "GetThreadState", static_cast<jthread>(hook_),
                           &state);
    // A thread not yet started has no state bits; started, it is alive or terminated.
    return read && state != 0;
}

}  // namespace oomsentry::env
