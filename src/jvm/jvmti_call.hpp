#pragma once

#include <string>
#include <utility>

#include "base/err.hpp"
#include "io/fatal.hpp"
#include "jvm/jvmti.hpp"

namespace oomsentry::env {

// Takes the entry from the environment's table (a missing one is fatal),
// calls it, and turns a result other than JVMTI_ERROR_NONE into Error::JvmTi.
template <typename Entry, typename... Args>
Result<> call_jvmti(jvmtiEnv* env, Entry jvmtiInterface_1_::*entry, const char* name, Args&&... args) {
    auto function = env->functions->*entry;
    if (function == nullptr) {
        fatal(std::string(name) + " function not found");
    }
    jvmtiError result = function(env, std::forward<Args>(args)...);
    if (result != JVMTI_ERROR_NONE) {
        return fail(Error::jvmti(std::string("JVMTI ") + name + " failed", static_cast<std::int32_t>(result)));
    }
    return {};
}

}  // namespace oomsentry::env
