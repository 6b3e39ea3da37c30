#include "actions/heaphistogram.hpp"

#include <optional>
#include <utility>

#include "jvm/env_jni.hpp"
#include "heap/class_histogram_text.hpp"
#include "heap/stats.hpp"
#include "heap/tagger.hpp"

namespace oomsentry {

namespace {

// The tagging pass gets a JNI local reference for every loaded class on the
// event thread, hundreds or thousands of them. A local frame of the run's own
// drops them when the run ends, so the next actions' JNI calls do not start
// far beyond the thread's local capacity.
constexpr jint LOCAL_FRAME_CAPACITY = 16;

}  // namespace

HeapHistogram::HeapHistogram(std::unique_ptr<const env::JvmTI> jvmti, std::uint64_t max_entries,
                             const Outputs& outputs, JvmHistogram jvm_histogram)
    : jvmti_(std::move(jvmti)),
      max_entries_(max_entries),
      out_(&outputs.report),
      errors_(&outputs.log),
      jvm_histogram_(std::move(jvm_histogram)) {}

Result<> HeapHistogram::on_oom(JNIEnv* jni_env, const Event& event) {
    if (event.near_container_limit()) {
        // The full collection before the count is the JVM's, with native
        // memory of its own (G1 starts its workers and their queues): with
        // many thread stacks it alone brought the kernel's OOM kill, and with
        // it the loss of the report that explains a death outside the heap.
        return out_->write_fact(Fact::skipped, "\nHeap histogram skipped: near the container's memory limit, the collection it starts "
                           "could itself take the memory left and bring the kernel's OOM kill before the memory "
                           "report.\n");
    }
    // Without a JNIEnv the run goes on without a frame.
    std::optional<env::ScopedLocalFrame> frame;
    if (jni_env != nullptr) frame.emplace(env::JniEnv(jni_env), LOCAL_FRAME_CAPACITY);
    return print(*out_);
}

Result<> HeapHistogram::print(Output& out) const {
    collected_.store(false);
    heap::Stats stats(max_entries_, *errors_);
    // The JVM's live histogram starts with a full collection.
    if (fill_from_jvm(stats)) {
        collected_.store(true);
    } else {
        if (auto counted = count(stats); !counted) return counted;
    }
    stats.print(out);
    return {};
}

bool HeapHistogram::fill_from_jvm(heap::Stats& stats) const {
    if (!jvm_histogram_) return false;
    auto text = jvm_histogram_();
    if (text && !*text) return false;
    auto rows = text ? heap::parse_class_histogram(**text) : Result<std::vector<heap::HistogramRow>>(fail(text.error()));
    if (!rows) {
        (void)errors_->write("HeapHistogram: " + to_string(rows.error()) + "; the agent counts the heap itself\n");
        return false;
    }
    // Classes of the same name from different loaders are one row, as in the agent's own count.
    for (const auto& row : *rows) stats.add(row.signature, row.instances, row.bytes);
    return true;
}

Result<> HeapHistogram::count(heap::Stats& stats) const {
    heap::Tagger tagger;
    auto tagged = jvmti_->tag_loaded_classes(tagger);
    if (!tagged) return tagged;

    // What survives a full collection is the live heap, so one pass over the
    // heap counts it without marking a single object.
    auto collected = jvmti_->collect_garbage();
    if (!collected) return collected;
    collected_.store(true);

    heap::StatsRecorder recorder(tagger, stats);
    auto iterated = jvmti_->iterate_heap(recorder);
    if (!iterated) return iterated;
    recorder.fold();
    return {};
}

}  // namespace oomsentry
