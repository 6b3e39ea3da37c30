#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "actions/management_lookup.hpp"
#include "base/err.hpp"
#include "jvm/env_jni.hpp"

namespace oomsentry {

// One java.lang.management.MemoryUsage, exactly as the JVM reported it.
struct UsageValues {
    std::int64_t init;
    std::int64_t used;
    std::int64_t committed;
    std::int64_t max;
};

// The four getters of a MemoryUsage.
struct UsageGetters {
    env::Method<jlong()> init;
    env::Method<jlong()> used;
    env::Method<jlong()> committed;
    env::Method<jlong()> max;
};
Result<UsageGetters> look_up_usage_getters(const env::JniEnv& jni, jclass usage_class);
Result<UsageValues> read_usage(const env::JniEnv& jni, const UsageGetters& getters, jobject usage);

// The memory bean and its getters of the heap's and the non-heap memory's usage.
struct MemoryBean {
    jobject bean;
    env::Method<jobject()> heap_usage;
    env::Method<jobject()> non_heap_usage;
};

// What the memory report calls, looked up and called once by the warm-up:
// global references to the beans, and the methods.
struct ReportCache {
    MemoryBean memory;
    UsageGetters usage;
    std::vector<jobject> pools;
    PoolMethods pool;
};

// Where a walk over the memory areas gets its beans and methods.
class UsageSource {
public:
    virtual ~UsageSource() = default;
    virtual Result<jobject> memory_bean() = 0;
    // After memory_bean: its getter of the heap's usage, or of the non-heap memory's.
    virtual Result<env::Method<jobject()>> bean_getter(bool heap) = 0;
    virtual Result<UsageGetters> usage_getters(jobject usage) = 0;
    // The number of pools, and the methods to call on each of them.
    virtual Result<jint> pool_count() = 0;
    virtual const PoolMethods& pool_methods() const = 0;
    virtual Result<jobject> pool(jint index) = 0;
};

// Looks each part up as the walk reaches it: the memory bean from the
// factory, each getter just before its first call (a failed lookup then
// leaves what was read before it), the usage getters on each usage's class,
// the pools from the list the factory gives. What it found stays for a caller
// that keeps it.
class LookedUpUsage final : public UsageSource {
public:
    LookedUpUsage(const env::JniEnv& jni, jclass factory) : jni_(jni), factory_(factory) {}
    Result<jobject> memory_bean() override;
    Result<env::Method<jobject()>> bean_getter(bool heap) override;
    Result<UsageGetters> usage_getters(jobject usage) override;
    Result<jint> pool_count() override;
    const PoolMethods& pool_methods() const override { return list_->pool; }
    Result<jobject> pool(jint index) override;

    // What the walk found, once it has gone through (the last usage getters).
    MemoryBean found_bean() const { return bean_; }
    const std::optional<UsageGetters>& found_getters() const { return getters_; }

private:
    const env::JniEnv& jni_;
    jclass factory_;
    jclass bean_class_ = nullptr;
    MemoryBean bean_{};
    std::optional<UsageGetters> getters_;
    std::optional<PoolList> list_;
};

// What the warm-up prepared: no lookup, no new bean.
class PreparedUsage final : public UsageSource {
public:
    explicit PreparedUsage(const ReportCache& cache) : cache_(cache) {}
    Result<jobject> memory_bean() override { return cache_.memory.bean; }
    Result<env::Method<jobject()>> bean_getter(bool heap) override {
        return heap ? cache_.memory.heap_usage : cache_.memory.non_heap_usage;
    }
    Result<UsageGetters> usage_getters(jobject) override { return cache_.usage; }
    Result<jint> pool_count() override { return static_cast<jint>(cache_.pools.size()); }
    const PoolMethods& pool_methods() const override { return cache_.pool; }
    Result<jobject> pool(jint index) override { return cache_.pools[static_cast<std::size_t>(index)]; }

private:
    const ReportCache& cache_;
};

// What a walk does with what it reads: the report prints it, the warm-up
// keeps the pools' beans.
class UsageVisitor {
public:
    virtual ~UsageVisitor() = default;
    // "\nMemory usage:\n" before the heap, "\nMemory pool usage:\n" before the pools.
    virtual Result<> heading(std::string_view text) = 0;
    // pool: the pool's bean, a local reference; null for the heap and the
    // non-heap memory.
    virtual Result<> area(std::string name, const UsageValues& usage, jobject pool) = 0;
};

// Reads the usage of the heap, of the non-heap memory and of each pool, in
// that order, and hands each to the visitor as it comes; the first failure
// ends the walk.
Result<> walk_usage(const env::JniEnv& jni, UsageSource& source, UsageVisitor& visitor);

}  // namespace oomsentry
