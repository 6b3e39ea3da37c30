#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "actions/process_memory.hpp"
#include "io/output.hpp"
#include "base/err.hpp"
#include "jvm/env.hpp"
#include "jvm/env_jni.hpp"
#include "triggers/cgroup_memory.hpp"
#include "triggers/container_limit.hpp"
#include "triggers/exhaustion_sink.hpp"

namespace oomsentry {

// How often the container's usage is read: at 50 MB/s, a 400 MiB container
// grows by 1.3% of its limit between two polls.
inline constexpr std::int64_t CONTAINER_POLL_MS = 100;

// Watches the container's memory on an agent thread of its own, started once
// the VM has initialised, long before any event (none can be started then),
// and hands a crossing to the sink on that thread, whose JNI environment the
// actions then use.
class ContainerWatch final : public ContainerFiguresSource {
public:
    ContainerWatch(CgroupMemoryReader reader, std::uint64_t percent)
        : reader_(std::move(reader)), decision_(reader_.limit(), percent) {}

    std::optional<ContainerFigures> container_figures() const override;

    // One poll, with the Java heap's figures when the JVM gave them: the
    // event's line, when there is one to hand over.
    std::optional<std::string> poll(std::int64_t now_ms, std::optional<ContainerLimitDecision::Heap> heap);

    // The thread's Thread object is made here, on the VMInit thread. The
    // JVM's reason when no thread could be started.
    static Result<> start(std::shared_ptr<ContainerWatch> watch, const env::JvmTiEnv& jvmti, const env::JniEnv& jni,
                          ExhaustionSink& sink);

private:
    // Read by the watch's thread and by an event's report at once: it reads
    // its files with pread, so they share no offset and it keeps no state.
    CgroupMemoryReader reader_;
    // The watch's thread alone.
    ContainerLimitDecision decision_;
    // Once-only guard of start: an atomic.
    std::atomic<bool> started_{false};
};

// What the options and the cgroup files make of the container: whether the
// process runs under a memory limit, and the watch when it is to be watched.
// A containerMemoryLimit given but not usable gets one line on err; the JVM
// starts as usual. root stands for "/".
struct ContainerSetup {
    bool limit_found = false;
    std::shared_ptr<ContainerWatch> watch;
};
// share: the percent of the limit to watch, 0 for none; asked_for: the
// option gave it, and hears why there is nothing to watch.
ContainerSetup set_up_container_watch(std::uint64_t share, bool asked_for, Output& err, const std::string& root);

}  // namespace oomsentry
