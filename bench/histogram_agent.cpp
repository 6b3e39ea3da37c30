// Benchmark-only agent: runs the agent's own heap histogram action on demand
// and times it, whole and by its collection and heap pass. As in the agent,
// the JVM TI environment and its tagging capability come at load time, and
// the action's table goes to standard output.
//
// Options: the row limit of the table (default 10).
#include <chrono>
#include <cstdlib>
#include <memory>
#include <variant>

#include "actions/heaphistogram.hpp"
#include "jvm/env.hpp"
#include "io/output.hpp"

namespace {

using Clock = std::chrono::steady_clock;

std::uint64_t MAX_ENTRIES = 10;
jvmtiEnv* JVMTI = nullptr;

jlong nanos_since(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count();
}

// The agent's environment, with the time of each collection and heap pass noted.
class TimedJvmTI final : public oomsentry::env::JvmTI {
public:
    TimedJvmTI(jvmtiEnv* env, jlong& collect_ns, jlong& iterate_ns)
        : env_(env), collect_ns_(collect_ns), iterate_ns_(iterate_ns) {}
    oomsentry::Result<> enable_object_tagging() const override { return env_.enable_object_tagging(); }
    oomsentry::Result<> tag_loaded_classes(oomsentry::heap::Tag& tagger) const override {
        return env_.tag_loaded_classes(tagger);
    }
    oomsentry::Result<> collect_garbage() const override {
        auto start = Clock::now();
        auto collected = env_.collect_garbage();
        collect_ns_ = nanos_since(start);
        return collected;
    }
    oomsentry::Result<> iterate_heap(oomsentry::heap::Recorder& recorder) const override {
        auto start = Clock::now();
        auto iterated = env_.iterate_heap(recorder);
        iterate_ns_ = nanos_since(start);
        return iterated;
    }

private:
    oomsentry::env::JvmTiEnv env_;
    jlong& collect_ns_;
    jlong& iterate_ns_;
};

jlong failure(const oomsentry::Error& error) {
    const auto* jvmti_error = std::get_if<oomsentry::Error::JvmTi>(&error.variant());
    return -(jvmti_error != nullptr && jvmti_error->code > 0 ? jvmti_error->code : 1);
}

}  // namespace

extern "C" JNIEXPORT jint JNICALL Agent_OnLoad(JavaVM* vm, char* options, void*) {
    if (options != nullptr && *options != '\0') MAX_ENTRIES = std::strtoull(options, nullptr, 10);
    if (vm->GetEnv(reinterpret_cast<void**>(&JVMTI), JVMTI_VERSION_1_2) != JNI_OK) return JNI_ERR;
    return oomsentry::env::JvmTiEnv(JVMTI).enable_object_tagging() ? JNI_OK : JNI_ERR;
}

// {the whole action, its collection, its heap pass} in nanoseconds, or a
// negative JVM TI error code first.
extern "C" JNIEXPORT jlongArray JNICALL Java_HeapBuilder_histogram(JNIEnv* jni_env, jclass) {
    jlong nanos[3] = {};
    oomsentry::HeapHistogram action(std::make_unique<TimedJvmTI>(JVMTI, nanos[1], nanos[2]),
                                                     MAX_ENTRIES, oomsentry::standard_output());
    auto start = Clock::now();
    auto printed = action.on_oom(jni_env, JVMTI_RESOURCE_EXHAUSTED_OOM_ERROR | JVMTI_RESOURCE_EXHAUSTED_JAVA_HEAP);
    nanos[0] = printed ? nanos_since(start) : failure(printed.error());

    jlongArray result = jni_env->NewLongArray(3);
    if (result != nullptr) jni_env->SetLongArrayRegion(result, 0, 3, nanos);
    return result;
}
