#pragma once

#include <string_view>

#include "base/err.hpp"
#include "jvm/env_jni.hpp"

namespace oomsentry::env {

// A new, unstarted java.lang.Thread of that name: a local reference of the
// caller's frame.
Result<jobject> new_thread_object(const JniEnv& jni, std::string_view name);

}  // namespace oomsentry::env
