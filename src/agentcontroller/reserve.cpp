/*
 * Sets aside a slice of the Java heap as a byte array held by a global reference, and gives it up
 * by deleting that reference. allocate asks java.lang.Runtime for the maximum heap; a failing
 * lookup or call ends it with its own error.
 */
#include "agentcontroller/reserve.hpp"

#include <algorithm>

namespace oomsentry::agentcontroller {

// A maximum of 1 GiB gives 16 MiB. Below 64 bytes, negative values included, the result is 0, and
// allocate then creates no array.
std::int64_t reserve_bytes(std::int64_t max_heap) {
    return std::max<std::int64_t>(max_heap / 64, 0);
}

Result<> HeapReserve::allocate(const env::JniEnv& jni) {
    if (allocated_) return {};
    // Set before the lookups, so a failed attempt is not repeated: later calls return success at
    // once.
    allocated_ = true;

    auto runtime_class = jni.find_class("java/lang/Runtime");
    if (!runtime_class) return fail(runtime_class.error());
    auto get_runtime = jni.get_static_method_id(*runtime_class, "getRuntime", "()Ljava/lang/Runtime;");
    if (!get_runtime) return fail(get_runtime.error());
    auto runtime = jni.call_static_object_method(*runtime_class, *get_runtime);
    if (!runtime) return fail(runtime.error());
    auto max_memory = jni.get_method_id(*runtime_class, "maxMemory", "()J");
    if (!max_memory) return fail(max_memory.error());
    auto max_heap = jni.call_long_method(*runtime, *max_memory);
    if (!max_heap) return fail(max_heap.error());

    std::int64_t bytes = reserve_bytes(*max_heap);
    if (bytes <= 0) return {};
    auto array = jni.new_byte_array(static_cast<jsize>(bytes));
    if (!array) return fail(array.error());
    // Taken before the local reference goes, so the array stays reachable throughout.
    auto global = jni.new_global_ref(*array);
    jni.delete_local_ref(*array);
    if (!global) return fail(global.error());
    array_ = *global;
    size_ = bytes;
    return {};
}

void HeapReserve::release(const env::JniEnv& jni) {
    if (array_ == nullptr) return;
    jni.delete_global_ref(array_);
    array_ = nullptr;
}

}  // namespace oomsentry::agentcontroller
