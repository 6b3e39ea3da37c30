#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "actions/action.hpp"
#include "actions/memory_usage.hpp"
#include "actions/warmup.hpp"
#include "jvm/env_jni.hpp"
#include "base/err.hpp"
#include "io/outputs.hpp"

namespace oomsentry {

// Prints the heap, non-heap and per-pool memory usage, with a hint for the
// areas that have a known remedy when they are nearly full.
class PoolStats final : public Action {
public:
    explicit PoolStats(const Outputs& outputs);

    std::string_view name() const override { return "PoolStats"; }
    Result<> on_oom(JNIEnv* jni_env, const Event& event) override;

    // Once the warm-up has finished, events use what it prepared.
    void use_warmup(std::shared_ptr<const Warmup> warmup) { warmup_ = std::move(warmup); }
    // The heap hint names what raises the max: the first report whose heap is
    // near its max asks the JVM where MaxHeapSize came from. container_limit: the process
    // runs under a memory limit, which the JVM sizes a heap left to it from.
    void name_heap_remedy(bool container_limit) {
        look_up_heap_origin_ = true;
        container_limit_ = container_limit;
    }

    // The usage line of one area and, when due, its hint line.
    Result<> print_stats(std::string name, UsageValues usage, Output& out) const;

private:
    class Printer;

    // Through what the warm-up prepared once it has, looking everything up before.
    Result<> report(const env::JniEnv& jni) const;
    // After the beans failed before the pools: the heap's line from
    // java.lang.Runtime's getters (which need no room in the heap) unless the
    // beans gave it, then the pools from the JVM's performance counters.
    Result<> report_without_beans(const env::JniEnv& jni, bool heading_written, bool heap_written, Error why) const;
    // Whether the counters gave any.
    Result<bool> pools_from_counters() const;
    // Asks the JVM where the heap's max came from, when the heap's hint may be due.
    void learn_heap_origin(const env::JniEnv& jni, std::string_view name, const UsageValues& usage) const;

    // Set at load, read-only after.
    std::unordered_map<std::string, std::string> hints_;
    Output& out_;
    bool look_up_heap_origin_ = false;
    bool container_limit_ = false;
    std::shared_ptr<const Warmup> warmup_;
    // Set by the events: guarded by the global lock, which every event holds
    // through the actions (the analysis cannot follow it here).
    bool heap_ran_out_ = false;  // the event being reported said so
    // The report's name of the area the event being reported ran out of.
    std::string_view area_ = "Heap memory";
    mutable std::optional<std::string> heap_origin_;
};

}  // namespace oomsentry
