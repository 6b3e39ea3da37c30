#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "actions/action.hpp"
#include "actions/warmup.hpp"
#include "jvm/env_jni.hpp"
#include "base/err.hpp"
#include "io/output.hpp"

namespace oomsentry {

// One java.lang.management.MemoryUsage, exactly as the JVM reported it.
struct UsageValues {
    std::int64_t init;
    std::int64_t used;
    std::int64_t committed;
    std::int64_t max;
};

// Reads the four values of a MemoryUsage object.
Result<UsageValues> usage_statistics(const env::JniEnv& jni, jobject usage);

// Prints the heap, non-heap and per-pool memory usage, with a hint for the
// areas that have a known remedy when they are nearly full.
class PoolStats final : public Action {
public:
    explicit PoolStats(Output& out);

    std::string_view name() const override { return "PoolStats"; }
    Result<> on_oom(JNIEnv* jni_env, jint flags) override;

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
    Result<> report(const env::JniEnv& jni) const;
    // The report through what the warm-up prepared: no lookup, no new bean.
    Result<> report_warm(const env::JniEnv& jni, const ReportCache& cache) const;
    Result<> print_warm_usage(const env::JniEnv& jni, const ReportCache& cache, jobject usage, std::string name) const;
    // Asks the JVM where the heap's max came from, when the heap's hint may be due.
    void learn_heap_origin(const env::JniEnv& jni, std::string_view name, const UsageValues& usage) const;
    // One line (and its hint) for the usage that a memory bean's getter returns.
    Result<> print_bean_usage(const env::JniEnv& jni, jobject bean, jclass bean_class, const char* getter,
                              std::string name) const;

    std::unordered_map<std::string, std::string> hints_;
    Output& out_;
    bool heap_ran_out_ = false;  // the event being reported said so
    bool look_up_heap_origin_ = false;
    bool container_limit_ = false;
    mutable std::optional<std::string> heap_origin_;
    std::shared_ptr<const Warmup> warmup_;
};

}  // namespace oomsentry
