#include "agentcontroller/heaphistogram.hpp"

#include <string>
#include <utility>

#include "fatal.hpp"
#include "heap/stats.hpp"
#include "heap/tagger.hpp"

namespace oomsentry::agentcontroller {

namespace {

// The tagging pass gets a JNI local reference for every loaded class on the
// event thread, hundreds or thousands of them. A local frame of the run's own
// drops them when the run ends, so the next actions' JNI calls do not start
// far beyond the thread's local capacity. Without a JNIEnv, or when the JVM
// cannot push a frame (it has no native memory for it), the run goes on
// without one.
class LocalFrame {
public:
    explicit LocalFrame(JNIEnv* env) {
        if (env == nullptr) return;
        if (entry(env->functions->PushLocalFrame, "PushLocalFrame")(env, CAPACITY) == JNI_OK) env_ = env;
    }
    ~LocalFrame() {
        if (env_ != nullptr) entry(env_->functions->PopLocalFrame, "PopLocalFrame")(env_, nullptr);
    }
    LocalFrame(const LocalFrame&) = delete;
    LocalFrame& operator=(const LocalFrame&) = delete;

private:
    static constexpr jint CAPACITY = 16;

    template <typename Function>
    static Function entry(Function function, const char* name) {
        if (function == nullptr) fatal(std::string(name) + " function not found");
        return function;
    }

    JNIEnv* env_ = nullptr;
};

}  // namespace

HeapHistogram::HeapHistogram(std::unique_ptr<const env::JvmTI> jvmti, std::uint64_t max_entries, Output& out,
                             Output& errors)
    : jvmti_(std::move(jvmti)), max_entries_(max_entries), out_(&out), errors_(&errors) {}

Result<> HeapHistogram::on_oom(JNIEnv* jni_env, jint) {
    LocalFrame frame(jni_env);
    return print(*out_);
}

Result<> HeapHistogram::print(Output& out) const {
    heap::Tagger tagger;
    auto tagged = jvmti_->tag_loaded_classes(tagger);
    if (!tagged) return tagged;

    // What survives a full collection is the live heap, so one pass over the
    // heap counts it without marking a single object.
    auto collected = jvmti_->collect_garbage();
    if (!collected) return collected;

    heap::Stats stats(max_entries_, *errors_);
    heap::StatsRecorder recorder(tagger, stats);
    auto iterated = jvmti_->iterate_heap(recorder);
    if (!iterated) return iterated;
    recorder.fold();

    stats.print(out);
    return {};
}

}  // namespace oomsentry::agentcontroller
