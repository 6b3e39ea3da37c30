#pragma once

// Benchmark-only: every timed walk gets a JVM TI environment of its own, so
// it starts on a heap without tags or marks, and disposing of the
// environment drops them again. Walks can then follow one another on the
// same heap in the same JVM.
#include <chrono>
#include <cstdint>
#include <variant>

#include "env.hpp"
#include "jvmti.hpp"

namespace bench {

inline JavaVM* VM = nullptr;

// A negative result of a timed native: the JVM TI code of the failure.
inline jlong failure(const oomsentry::Error& error) {
    const auto* jvmti_error = std::get_if<oomsentry::Error::JvmTi>(&error.variant());
    return -(jvmti_error != nullptr && jvmti_error->code > 0 ? jvmti_error->code : 1);
}

class FreshJvmti {
public:
    FreshJvmti() {
        if (VM->GetEnv(reinterpret_cast<void**>(&env_), JVMTI_VERSION_1_2) != JNI_OK) {
            env_ = nullptr;
            return;
        }
        auto enabled = oomsentry::env::JvmTiEnv(env_).enable_object_tagging();
        if (!enabled) error_ = failure(enabled.error());
    }
    FreshJvmti(const FreshJvmti&) = delete;
    FreshJvmti& operator=(const FreshJvmti&) = delete;
    ~FreshJvmti() {
        if (env_ != nullptr) env_->functions->DisposeEnvironment(env_);
    }

    jvmtiEnv* get() const { return env_; }
    // 0, or the negative result that the native returns instead of a time.
    jlong error() const { return env_ == nullptr ? -1 : error_; }

private:
    jvmtiEnv* env_ = nullptr;
    jlong error_ = 0;
};

inline jlong nanos_between(std::chrono::steady_clock::time_point start, std::chrono::steady_clock::time_point end) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(end - start).count();
}

}  // namespace bench
