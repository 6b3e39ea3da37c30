/*
 * Reads the usage figures of the JVM's memory areas through its management beans. The walk fixes
 * the order, a source supplies beans and methods, and a visitor receives each area once its
 * figures are complete. The source that looks things up keeps state between calls: the memory bean
 * must come before its getters, and the pool count before the pools or their methods.
 */
#include "actions/memory_usage.hpp"

#include <utility>


namespace oomsentry {

namespace {

// A JVM guarantees a native method 16 local references, and checks for more
// than 32: each pool's references (the bean, its name, its usage and the
// usage's class) go when the pool has been read.
constexpr jint LOCAL_REFS_PER_POOL = 8;

}  // namespace

Result<UsageGetters> look_up_usage_getters(const env::JniEnv& jni, jclass usage_class) {
    UsageGetters getters;
    // Pairs each member's address with its Java name, so the loop writes straight into the struct.
    // All four share the signature ()J, no arguments and a long result.
    for (auto [getter, name] : {std::pair{&getters.init, env::JavaName("MemoryUsage.getInit")},
                                std::pair{&getters.used, env::JavaName("MemoryUsage.getUsed")},
                                std::pair{&getters.committed, env::JavaName("MemoryUsage.getCommitted")},
                                std::pair{&getters.max, env::JavaName("MemoryUsage.getMax")}}) {
        auto found = OOMSENTRY_TRY(jni.method<jlong()>(usage_class, name, "()J"));
        *getter = found;
    }
    return getters;
}

Result<UsageValues> read_usage(const env::JniEnv& jni, const UsageGetters& getters, jobject usage) {
    UsageValues values{};
    for (auto [getter, field] : {std::pair{&getters.init, &values.init}, std::pair{&getters.used, &values.used},
                                 std::pair{&getters.committed, &values.committed},
                                 std::pair{&getters.max, &values.max}}) {
        auto value = OOMSENTRY_TRY(jni.call(usage, *getter));
        *field = value;
    }
    return values;
}

Result<jobject> LookedUpUsage::memory_bean() {
    auto get_bean = OOMSENTRY_TRY(jni_.static_method<jobject()>(factory_, "ManagementFactory.getMemoryMXBean",
                                                                "()Ljava/lang/management/MemoryMXBean;"));
    auto bean = OOMSENTRY_TRY(jni_.call_static(factory_, get_bean));
    auto bean_class = OOMSENTRY_TRY(jni_.get_object_class(bean));
    bean_class_ = bean_class;
    bean_.bean = bean;
    return bean;
}

// Needs the class that memory_bean stored. Each call fills one half of bean_, so found_bean is
// complete only after a call with true and one with false.
Result<env::Method<jobject()>> LookedUpUsage::bean_getter(bool heap) {
    auto getter = OOMSENTRY_TRY(
        heap ? jni_.method<jobject()>(bean_class_, "MemoryMXBean.getHeapMemoryUsage", USAGE_SIGNATURE)
             : jni_.method<jobject()>(bean_class_, "MemoryMXBean.getNonHeapMemoryUsage", USAGE_SIGNATURE));
    (heap ? bean_.heap_usage : bean_.non_heap_usage) = getter;
    return getter;
}

// Repeated for each area, overwriting getters_, since the class reference obtained for a pool goes
// with that pool's frame.
Result<UsageGetters> LookedUpUsage::usage_getters(jobject usage) {
    auto usage_class = OOMSENTRY_TRY(jni_.get_object_class(usage));
    auto getters = OOMSENTRY_TRY(look_up_usage_getters(jni_, usage_class));
    getters_ = getters;
    return getters;
}

// Fills list_ before asking for the size; pool and pool_methods dereference it unchecked.
Result<jint> LookedUpUsage::pool_count() {
    auto list = OOMSENTRY_TRY(look_up_pool_list(jni_, factory_));
    list_ = list;
    return jni_.call(list_->pools, list_->list.size);
}

Result<jobject> LookedUpUsage::pool(jint index) { return jni_.call(list_->pools, list_->list.get, index); }

Result<> walk_usage(const env::JniEnv& jni, UsageSource& source, UsageVisitor& visitor) {
    auto values_of = [&](jobject usage) -> Result<UsageValues> {
        auto getters = OOMSENTRY_TRY(source.usage_getters(usage));
        return read_usage(jni, getters, usage);
    };

    if (auto written = visitor.heading("\nMemory usage:\n"); !written) return written;
    auto bean = OOMSENTRY_TRY(source.memory_bean());
    for (auto [heap, name] : {std::pair{true, "Heap memory"}, std::pair{false, "Non-heap memory"}}) {
        auto getter = OOMSENTRY_TRY(source.bean_getter(heap));
        auto usage = OOMSENTRY_TRY(jni.call(bean, getter));
        auto values = OOMSENTRY_TRY(values_of(usage));
        if (auto done = visitor.area(name, values, nullptr); !done) return done;
    }

    if (auto written = visitor.heading("\nMemory pool usage:\n"); !written) return written;
    auto count = OOMSENTRY_TRY(source.pool_count());
    // Taken after pool_count because a source may have no methods before it.
    const PoolMethods& methods = source.pool_methods();
    for (jint i = 0; i < count; ++i) {
        // Inside the loop, so the references go on every pass and on an early return: at four per
        // pool, eight pools would otherwise hold 32. A visitor that keeps the bean needs a global
        // reference of its own.
        env::ScopedLocalFrame frame(jni, LOCAL_REFS_PER_POOL);
        auto pool = OOMSENTRY_TRY(source.pool(i));
        auto name_object = OOMSENTRY_TRY(jni.call(pool, methods.get_name));
        auto usage = OOMSENTRY_TRY(jni.call(pool, methods.get_usage));
        auto name = OOMSENTRY_TRY(jni.string_text(name_object));
        auto values = OOMSENTRY_TRY(values_of(usage));
        if (auto done = visitor.area(std::move(name), values, pool); !done) return done;
    }
    return {};
}

}  // namespace oomsentry
