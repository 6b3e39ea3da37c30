#include "actions/poolstats.hpp"

#include <chrono>
#include <cmath>
#include <thread>
#include <tuple>

#include "actions/heap_remedy.hpp"
#include "actions/management_lookup.hpp"
#include "io/utf8.hpp"

namespace oomsentry {

namespace {

// Report lines share standard output with the JVM; the pause gives its own
// output a chance to go out between ours.
Result<> paused_write(Output& out, std::string_view text) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return out.write(text);
}

// A JVM guarantees a native method 16 local references, and checks for more
// than 32: each pool's references (the bean, its name, its usage and the
// usage's class) go when the pool has been printed.
constexpr jint LOCAL_REFS_PER_POOL = 8;

constexpr std::string_view HEAP_MEMORY = "Heap memory";

}  // namespace

Result<UsageValues> usage_statistics(const env::JniEnv& jni, jobject usage) {
    auto klass = jni.get_object_class(usage);
    if (!klass) return fail(klass.error());
    auto get_init = jni.get_method_id(*klass, "getInit", "()J");
    if (!get_init) return fail(get_init.error());
    auto get_used = jni.get_method_id(*klass, "getUsed", "()J");
    if (!get_used) return fail(get_used.error());
    auto get_committed = jni.get_method_id(*klass, "getCommitted", "()J");
    if (!get_committed) return fail(get_committed.error());
    auto get_max = jni.get_method_id(*klass, "getMax", "()J");
    if (!get_max) return fail(get_max.error());

    UsageValues values{};
    for (auto [method, field, java_name] :
         {std::tuple{*get_init, &values.init, "MemoryUsage.getInit"}, std::tuple{*get_used, &values.used, "MemoryUsage.getUsed"},
          std::tuple{*get_committed, &values.committed, "MemoryUsage.getCommitted"},
          std::tuple{*get_max, &values.max, "MemoryUsage.getMax"}}) {
        auto value = jni.call_long_method(usage, method, java_name);
        if (!value) return fail(value.error());
        *field = *value;
    }
    return values;
}

PoolStats::PoolStats(Output& out)
    : hints_{
          {"Heap memory", heap_remedy(std::nullopt, false)},
          {"Metaspace", "set -XX:MaxMetaspaceSize to a suitable value"},
          {"Compressed Class Space", "set -XX:CompressedClassSpaceSize to a suitable value"},
      },
      out_(out) {}

Result<> PoolStats::print_stats(std::string name, UsageValues usage, Output& out) const {
    std::string line = "   " + name + ": init " + std::to_string(usage.init) + ", used " + std::to_string(usage.used) +
                       ", committed " + std::to_string(usage.committed) + ", max " + std::to_string(usage.max) + "\n";
    if (auto written = paused_write(out, line); !written) return written;

    auto hint = hints_.find(name);
    if (hint == hints_.end()) return {};
    // Each max limits something else. The heap's limits the bytes in use: a
    // heap is often committed up to its max from the start (-Xms = -Xmx).
    // MaxMetaspaceSize and CompressedClassSpaceSize limit the committed bytes,
    // which class loaders hold in chunks they use only in part: at a metaspace
    // exhaustion, used can be a small part of max.
    bool heap = name == HEAP_MEMORY;
    std::string remedy = heap ? heap_remedy(heap_origin_, container_limit_) : hint->second;
    std::int64_t counted = heap ? usage.used : usage.committed;
    // Single precision on purpose: large values round, and 0/0 (NaN) must not
    // compare as full while n/0 (infinity) must.
    float ratio = static_cast<float>(counted) / static_cast<float>(usage.max);
    if (ratio >= 0.95f) {
        return paused_write(out, "      Hint: " + name + " is over 95% full. To increase it, " + remedy + ".\n");
    }
    // Some collectors fail an allocation with a good part of the heap unused:
    // ZGC keeps room to relocate, and a large object finds no place in the
    // gaps. Said as it is, so that nobody reads a full heap into it.
    if (heap && heap_ran_out_ && ratio >= 0.75f) {
        auto percent = static_cast<std::int64_t>(std::floor(100.0 * static_cast<double>(usage.used) /
                                                            static_cast<double>(usage.max)));
        return paused_write(out, "      Hint: " + name + " ran out at " + std::to_string(percent) +
                                     "% of its max. To increase it, " + remedy + ".\n");
    }
    return {};
}

void PoolStats::learn_heap_origin(const env::JniEnv& jni, std::string_view name, const UsageValues& usage) const {
    if (!look_up_heap_origin_ || heap_origin_ || name != HEAP_MEMORY) return;
    // Only for a hint that may be printed: the question loads classes, which
    // a full metaspace may refuse (and the JDK's own native code then calls
    // JNI with the error pending). Asked once: the answer cannot change.
    if (static_cast<float>(usage.used) / static_cast<float>(usage.max) < 0.75f) return;
    if (auto origin = max_heap_origin(jni)) heap_origin_ = std::move(*origin);
}

Result<> PoolStats::on_oom(JNIEnv* jni_env, jint flags) {
    if (flags & THREADS) return fail(Error::thread_exhaustion("determine memory usage statistics"));
    heap_ran_out_ = (flags & JAVA_HEAP) != 0;
    return report(env::JniEnv(jni_env));
}

Result<> PoolStats::print_bean_usage(const env::JniEnv& jni, jobject bean, jclass bean_class, const char* getter,
                                     std::string name) const {
    auto get_usage = jni.get_method_id(bean_class, getter, USAGE_SIGNATURE);
    if (!get_usage) return fail(get_usage.error());
    auto usage = jni.call_object_method(bean, *get_usage, "MemoryMXBean." + std::string(getter));
    if (!usage) return fail(usage.error());
    auto values = usage_statistics(jni, *usage);
    if (!values) return fail(values.error());
    learn_heap_origin(jni, name, *values);
    return print_stats(std::move(name), *values, out_);
}

Result<> PoolStats::print_warm_usage(const env::JniEnv& jni, const ReportCache& cache, jobject usage,
                                     std::string name) const {
    UsageValues values{};
    for (auto [method, field, java_name] :
         {std::tuple{cache.get_init, &values.init, "MemoryUsage.getInit"},
          std::tuple{cache.get_used, &values.used, "MemoryUsage.getUsed"},
          std::tuple{cache.get_committed, &values.committed, "MemoryUsage.getCommitted"},
          std::tuple{cache.get_max, &values.max, "MemoryUsage.getMax"}}) {
        auto value = jni.call_long_method(usage, method, java_name);
        if (!value) return fail(value.error());
        *field = *value;
    }
    learn_heap_origin(jni, name, values);
    return print_stats(std::move(name), values, out_);
}

Result<> PoolStats::report_warm(const env::JniEnv& jni, const ReportCache& cache) const {
    if (auto written = paused_write(out_, "\nMemory usage:\n"); !written) return written;
    for (auto [getter, name, java_name] :
         {std::tuple{cache.get_heap_usage, "Heap memory", "MemoryMXBean.getHeapMemoryUsage"},
          std::tuple{cache.get_non_heap_usage, "Non-heap memory", "MemoryMXBean.getNonHeapMemoryUsage"}}) {
        auto usage = jni.call_object_method(cache.memory_bean, getter, java_name);
        if (!usage) return fail(usage.error());
        if (auto printed = print_warm_usage(jni, cache, *usage, name); !printed) return printed;
    }

    if (auto written = paused_write(out_, "\nMemory pool usage:\n"); !written) return written;
    for (jobject pool : cache.pools) {
        env::ScopedLocalFrame frame(jni, LOCAL_REFS_PER_POOL);
        auto name_object = jni.call_object_method(pool, cache.get_pool_name, "MemoryPoolMXBean.getName");
        if (!name_object) return fail(name_object.error());
        auto usage = jni.call_object_method(pool, cache.get_pool_usage, "MemoryPoolMXBean.getUsage");
        if (!usage) return fail(usage.error());
        auto name_string = static_cast<jstring>(*name_object);
        auto chars = jni.get_string_utf_chars(name_string);
        if (!chars) return fail(chars.error());
        std::string name = utf8_lossy(chars->view());
        jni.release_string_utf_chars(name_string, chars->chars);
        if (auto printed = print_warm_usage(jni, cache, *usage, std::move(name)); !printed) return printed;
    }
    return {};
}

Result<> PoolStats::report(const env::JniEnv& jni) const {
    const ManagementCache* warm = warmup_ ? warmup_->ready() : nullptr;
    if (warm != nullptr && warm->report) return report_warm(jni, *warm->report);

    auto factory = jni.find_class("java/lang/management/ManagementFactory");
    if (!factory) return fail(factory.error());
    if (auto written = paused_write(out_, "\nMemory usage:\n"); !written) return written;

    auto get_memory_bean = jni.get_static_method_id(*factory, "getMemoryMXBean", "()Ljava/lang/management/MemoryMXBean;");
    if (!get_memory_bean) return fail(get_memory_bean.error());
    auto memory_bean = jni.call_static_object_method(*factory, *get_memory_bean, "ManagementFactory.getMemoryMXBean");
    if (!memory_bean) return fail(memory_bean.error());
    auto bean_class = jni.get_object_class(*memory_bean);
    if (!bean_class) return fail(bean_class.error());

    if (auto printed = print_bean_usage(jni, *memory_bean, *bean_class, "getHeapMemoryUsage", "Heap memory"); !printed) {
        return printed;
    }
    if (auto printed = print_bean_usage(jni, *memory_bean, *bean_class, "getNonHeapMemoryUsage", "Non-heap memory");
        !printed) {
        return printed;
    }

    if (auto written = paused_write(out_, "\nMemory pool usage:\n"); !written) return written;

    auto list = look_up_pool_list(jni, *factory);
    if (!list) return fail(list.error());

    auto count = jni.call_int_method(list->pools, list->size, "List.size");
    if (!count) return fail(count.error());
    for (jint i = 0; i < *count; ++i) {
        env::ScopedLocalFrame frame(jni, LOCAL_REFS_PER_POOL);
        auto pool = jni.call_object_method_with_int(list->pools, list->get, i, "List.get");
        if (!pool) return fail(pool.error());
        auto name_object = jni.call_object_method(*pool, list->get_name, "MemoryPoolMXBean.getName");
        if (!name_object) return fail(name_object.error());
        auto usage = jni.call_object_method(*pool, list->get_usage, "MemoryPoolMXBean.getUsage");
        if (!usage) return fail(usage.error());

        auto name_string = static_cast<jstring>(*name_object);
        auto chars = jni.get_string_utf_chars(name_string);
        if (!chars) return fail(chars.error());
        std::string name = utf8_lossy(chars->view());
        auto values = usage_statistics(jni, *usage);
        Result<> printed = values ? print_stats(std::move(name), *values, out_) : fail(values.error());
        // Released on failure too: the characters are the JVM's until handed back.
        jni.release_string_utf_chars(name_string, chars->chars);
        if (!printed) return printed;
    }
    return {};
}

}  // namespace oomsentry
