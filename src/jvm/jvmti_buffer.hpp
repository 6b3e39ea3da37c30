#pragma once

#include "base/err.hpp"
#include "jvm/jvmti.hpp"

namespace oomsentry::env {

// Owns memory that a JVM TI call allocated; releases it with Deallocate.
// Only a call that succeeded hands a buffer over, so a buffer is attached
// only after its filling call returned JVMTI_ERROR_NONE.
class JvmtiBuffer {
public:
    explicit JvmtiBuffer(jvmtiEnv* env) : env_(env) {}
    JvmtiBuffer(const JvmtiBuffer&) = delete;
    JvmtiBuffer& operator=(const JvmtiBuffer&) = delete;
    ~JvmtiBuffer() { (void)release(); }

    void attach(void* memory) { memory_ = static_cast<unsigned char*>(memory); }
    // Releases now, reporting a failed Deallocate; a later release does nothing.
    Result<> release();

private:
    jvmtiEnv* env_;
    unsigned char* memory_ = nullptr;
};

}  // namespace oomsentry::env
