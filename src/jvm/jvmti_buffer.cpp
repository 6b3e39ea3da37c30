/*
 * Gives attached memory back to JVM TI, forgetting the pointer before Deallocate so that a failed
 * release is never repeated.
 */
#include "jvm/jvmti_buffer.hpp"

#include "jvm/jvmti_call.hpp"

namespace oomsentry::env {

Result<> JvmtiBuffer::release() {
    if (memory_ == nullptr) return {};
    unsigned char* memory = memory_;
    memory_ = nullptr;
    return call_jvmti(env_, &jvmtiInterface_1_::Deallocate, "Deallocate", memory);
}

}  // namespace oomsentry::env
