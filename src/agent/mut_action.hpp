#pragma once

#include "jvm/jvmti.hpp"

namespace oomsentry {

// The event handler kept in the global context.
class MutAction {
public:
    virtual ~MutAction() = default;
    virtual void on_oom(JNIEnv* jni_env, jint flags) = 0;
};

}  // namespace oomsentry
