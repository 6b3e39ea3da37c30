// Benchmark-only agent: one marking walk of the live heap, the visited mark
// set exactly as the histogram's walk sets it, and nothing recorded. It is the
// floor that the histogram's walk is measured against.
#include <chrono>

#include "fresh_jvmti.hpp"
#include "jvmti_call.hpp"

namespace {

jint JNICALL mark(jvmtiHeapReferenceKind, const jvmtiHeapReferenceInfo*, jlong, jlong, jlong, jlong* tag_ptr, jlong*,
                  jint, void*) {
    jlong tag = *tag_ptr;
    if ((tag & oomsentry::env::VISITED_MARK) != 0) return 0;
    *tag_ptr = tag | oomsentry::env::VISITED_MARK;
    return JVMTI_VISIT_OBJECTS;
}

}  // namespace

extern "C" JNIEXPORT jint JNICALL Agent_OnLoad(JavaVM* vm, char*, void*) {
    bench::VM = vm;
    return JNI_OK;
}

// The walk's duration in nanoseconds, or a negative JVM TI error code.
extern "C" JNIEXPORT jlong JNICALL Java_HeapBuilder_bareWalk(JNIEnv*, jclass) {
    bench::FreshJvmti jvmti;
    if (jvmti.error() != 0) return jvmti.error();
    jvmtiHeapCallbacks callbacks{};
    callbacks.heap_reference_callback = &mark;
    auto start = std::chrono::steady_clock::now();
    auto walked = oomsentry::env::call_jvmti(jvmti.get(), &jvmtiInterface_1_::FollowReferences, "FollowReferences",
                                             jint{0}, static_cast<jclass>(nullptr), static_cast<jobject>(nullptr),
                                             static_cast<const jvmtiHeapCallbacks*>(&callbacks),
                                             static_cast<const void*>(nullptr));
    auto end = std::chrono::steady_clock::now();
    if (!walked) return bench::failure(walked.error());
    return bench::nanos_between(start, end);
}
