// A test agent that prints the live heap's histogram both ways on demand:
// from the JVM's own class histogram, and by the agent's own count, with the
// agent's action and table. The first way fails rather than fall back, so
// that a table printed under its name is the JVM's.
#include <memory>

#include "actions/attach_command.hpp"
#include "actions/heaphistogram.hpp"
#include "actions/jvm_histogram.hpp"
#include "io/output.hpp"
#include "jvm/env.hpp"

namespace {

jvmtiEnv* JVMTI = nullptr;
constexpr std::uint64_t ALL_ROWS = 1000000;

// Answers nothing: the JVM's way must not count by itself.
class NoJvmTI final : public oomsentry::env::JvmTI {
public:
    oomsentry::Result<> enable_object_tagging() const override { return refused(); }
    oomsentry::Result<> tag_loaded_classes(oomsentry::heap::Tag&) const override { return refused(); }
    oomsentry::Result<> collect_garbage() const override { return refused(); }
    oomsentry::Result<> iterate_heap(oomsentry::heap::Recorder&) const override { return refused(); }

private:
    static oomsentry::Result<> refused() {
        return oomsentry::fail(oomsentry::Error::call("the JVM's histogram could not be had"));
    }
};

jboolean run(JNIEnv* jni_env, std::unique_ptr<const oomsentry::env::JvmTI> jvmti, oomsentry::JvmHistogram jvm) {
    const oomsentry::Outputs outputs{oomsentry::standard_error(), oomsentry::standard_output(),
                                     oomsentry::standard_error()};
    oomsentry::HeapHistogram action(std::move(jvmti), ALL_ROWS, outputs, std::move(jvm));
    auto printed = action.on_oom(jni_env, oomsentry::Event::from_jvm(JVMTI_RESOURCE_EXHAUSTED_OOM_ERROR | JVMTI_RESOURCE_EXHAUSTED_JAVA_HEAP, nullptr));
    if (!printed) (void)oomsentry::standard_error().write(oomsentry::to_string(printed.error()) + "\n");
    return printed ? JNI_TRUE : JNI_FALSE;
}

}  // namespace

extern "C" JNIEXPORT jint JNICALL Agent_OnLoad(JavaVM* vm, char*, void*) {
    if (vm->GetEnv(reinterpret_cast<void**>(&JVMTI), JVMTI_VERSION_1_2) != JNI_OK) return JNI_ERR;
    return oomsentry::env::JvmTiEnv(JVMTI).enable_object_tagging() ? JNI_OK : JNI_ERR;
}

extern "C" JNIEXPORT jboolean JNICALL Java_HistogramPaths_startListener(JNIEnv*, jclass) {
    auto started = oomsentry::AttachCommand::start_listener(oomsentry::AttachCommand::LISTENER_START);
    return started && oomsentry::AttachCommand::listening().value_or(false) ? JNI_TRUE : JNI_FALSE;
}

extern "C" JNIEXPORT jboolean JNICALL Java_HistogramPaths_jvmHistogram(JNIEnv* jni_env, jclass) {
    return run(jni_env, std::make_unique<NoJvmTI>(), oomsentry::jvm_class_histogram);
}

extern "C" JNIEXPORT jboolean JNICALL Java_HistogramPaths_agentHistogram(JNIEnv* jni_env, jclass) {
    return run(jni_env, std::make_unique<oomsentry::env::JvmTiEnv>(JVMTI), {});
}
