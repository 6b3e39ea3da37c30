// Benchmark-only agent: runs the agent's own heap histogram action on demand
// and times it: by the JVM's own class histogram over its attach listener, as
// the agent prints it where the JVM offers it, or by the agent's own count,
// whole and by its collection and heap pass. It also runs the agent's heap
// dump action on demand. As in the agent, the JVM TI environment and its
// tagging capability come at load time, and the action's table goes to
// standard output.
//
// Options: the row limit of the table (default 10).
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <variant>

#include "actions/attach_command.hpp"
#include "actions/heapdump.hpp"
#include "actions/heaphistogram.hpp"
#include "actions/jvm_histogram.hpp"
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

// Refuses every call: the JVM's histogram must not fall back to the agent's count.
class NoJvmTI final : public oomsentry::env::JvmTI {
public:
    oomsentry::Result<> enable_object_tagging() const override { return refused(); }
    oomsentry::Result<> tag_loaded_classes(oomsentry::heap::Tag&) const override { return refused(); }
    oomsentry::Result<> collect_garbage() const override { return refused(); }
    oomsentry::Result<> iterate_heap(oomsentry::heap::Recorder&) const override { return refused(); }

private:
    static oomsentry::Result<> refused() { return oomsentry::fail(oomsentry::Error::call("no JVM histogram")); }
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

// The agent's outputs: the reports paced as the agent paces them.
const oomsentry::Outputs& outputs() {
    static auto* const paced = new oomsentry::PacedOutput(oomsentry::standard_output());
    static const oomsentry::Outputs all{oomsentry::standard_error(), *paced, oomsentry::standard_error()};
    return all;
}

// {the whole action, its collection, its heap pass} in nanoseconds, or a
// negative JVM TI error code first.
extern "C" JNIEXPORT jlongArray JNICALL Java_HeapBuilder_histogram(JNIEnv* jni_env, jclass) {
    jlong nanos[3] = {};
    oomsentry::HeapHistogram action(std::make_unique<TimedJvmTI>(JVMTI, nanos[1], nanos[2]), MAX_ENTRIES, outputs());
    auto start = Clock::now();
    auto printed = action.on_oom(jni_env, oomsentry::Event::from_jvm(JVMTI_RESOURCE_EXHAUSTED_OOM_ERROR | JVMTI_RESOURCE_EXHAUSTED_JAVA_HEAP, nullptr));
    nanos[0] = printed ? nanos_since(start) : failure(printed.error());

    jlongArray result = jni_env->NewLongArray(3);
    if (result != nullptr) jni_env->SetLongArrayRegion(result, 0, 3, nanos);
    return result;
}

// The whole action by the JVM's own class histogram, in nanoseconds, or -1.
// The attach listener is started first, outside the figure, as the agent's
// warm-up starts it.
extern "C" JNIEXPORT jlong JNICALL Java_HeapBuilder_jvmHistogram(JNIEnv* jni_env, jclass) {
    if (!oomsentry::AttachCommand::start_listener(oomsentry::AttachCommand::LISTENER_START)) return -1;
    oomsentry::HeapHistogram action(std::make_unique<NoJvmTI>(), MAX_ENTRIES, outputs(), oomsentry::jvm_class_histogram);
    auto start = Clock::now();
    auto printed = action.on_oom(jni_env, oomsentry::Event::from_jvm(JVMTI_RESOURCE_EXHAUSTED_OOM_ERROR | JVMTI_RESOURCE_EXHAUSTED_JAVA_HEAP, nullptr));
    return printed ? nanos_since(start) : -1;
}

// The agent's heap dump action to the path (a new file), compressed at the
// gzip level or plain (0), in nanoseconds, or -1.
extern "C" JNIEXPORT jlong JNICALL Java_HeapBuilder_dump(JNIEnv* jni_env, jclass, jstring path, jint compression) {
    if (!oomsentry::AttachCommand::start_listener(oomsentry::AttachCommand::LISTENER_START)) return -1;
    const char* chars = jni_env->GetStringUTFChars(path, nullptr);
    if (chars == nullptr) return -1;
    std::string name(chars);
    jni_env->ReleaseStringUTFChars(path, chars);
    auto action = oomsentry::HeapDump::create(name, outputs(), oomsentry::system_time,
                                              oomsentry::DumpSettings{.keep = 0, .compression = compression, .heap_in_use = {}, .heap_just_collected = {}});
    if (!action) {
        (void)oomsentry::standard_error().write(oomsentry::to_string(action.error()) + "\n");
        return -1;
    }
    auto start = Clock::now();
    auto dumped = (*action)->on_oom(jni_env, oomsentry::Event::from_jvm(JVMTI_RESOURCE_EXHAUSTED_OOM_ERROR | JVMTI_RESOURCE_EXHAUSTED_JAVA_HEAP, nullptr));
    if (!dumped) (void)oomsentry::standard_error().write(oomsentry::to_string(dumped.error()) + "\n");
    return dumped ? nanos_since(start) : -1;
}
