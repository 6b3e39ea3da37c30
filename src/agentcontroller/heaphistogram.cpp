#include "agentcontroller/heaphistogram.hpp"

#include <utility>

#include "heap/stats.hpp"
#include "heap/tagger.hpp"

namespace oomsentry::agentcontroller {

HeapHistogram::HeapHistogram(std::unique_ptr<const env::JvmTI> jvmti, std::uint64_t max_entries, Output& out,
                             Output& errors)
    : jvmti_(std::move(jvmti)), max_entries_(max_entries), out_(&out), errors_(&errors) {}

Result<> HeapHistogram::on_oom(JNIEnv*, jint) { return print(*out_); }

Result<> HeapHistogram::print(Output& out) const {
    heap::Tagger tagger;
    auto tagged = jvmti_->tag_loaded_classes(tagger);
    if (!tagged) return tagged;

    heap::Stats stats(max_entries_, *errors_);
    heap::StatsRecorder recorder(tagger, stats);
    auto walked = jvmti_->traverse_live_heap(recorder);
    if (!walked) return walked;
    recorder.fold();

    stats.print(out);
    return {};
}

}  // namespace oomsentry::agentcontroller
