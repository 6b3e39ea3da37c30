// Benchmark-only agent: one marking walk of the live heap, the visited mark
// set exactly as the histogram's walk sets it, and nothing recorded. It is the
// floor that the histogram's walk is measured against.
#include <chrono>

#include "env.hpp"
#include "jvmti.hpp"
#include "jvmti_call.hpp"

namespace {

jvmtiEnv* JVMTI = nullptr;

jint JNICALL mark(jvmtiHeapReferenceKind, const jvmtiHeapReferenceInfo*, jlong, jlong, jlong, jlong* tag_ptr, jlong*,
                  jint, void*) {
    jlong tag = *tag_ptr;
    if ((tag & oomsentry::env::VISITED_MARK) != 0) return 0;
    *tag_ptr = tag | oomsentry::env::VISITED_MARK;
    return JVMTI_VISIT_OBJECTS;
}

jlong error_code(const oomsentry::Error& error) {
    const auto* jvmti_error = std::get_if<oomsentry::Error::JvmTi>(&error.variant());
    return jvmti_error != nullptr ? jvmti_error->code : 1;
}

}  // namespace

extern "C" JNIEXPORT jint JNICALL Agent_OnLoad(JavaVM* vm, char*, void*) {
    if (vm->GetEnv(reinterpret_cast<void**>(&JVMTI), JVMTI_VERSION_1_2) != JNI_OK) return JNI_ERR;
    auto enabled = oomsentry::env::JvmTiEnv(JVMTI).enable_object_tagging();
    return enabled ? JNI_OK : static_cast<jint>(error_code(enabled.error()));
}

extern "C" JNIEXPORT jlong JNICALL Java_HeapBuilder_walk(JNIEnv*, jclass) {
    jvmtiHeapCallbacks callbacks{};
    callbacks.heap_reference_callback = &mark;
    auto start = std::chrono::steady_clock::now();
    auto walked = oomsentry::env::call_jvmti(JVMTI, &jvmtiInterface_1_::FollowReferences, "FollowReferences", jint{0},
                                             static_cast<jclass>(nullptr), static_cast<jobject>(nullptr),
                                             static_cast<const jvmtiHeapCallbacks*>(&callbacks),
                                             static_cast<const void*>(nullptr));
    auto end = std::chrono::steady_clock::now();
    if (!walked) return -error_code(walked.error());
    return std::chrono::duration_cast<std::chrono::nanoseconds>(end - start).count();
}
