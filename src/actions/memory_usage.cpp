/*
 * Walks the JVM's memory figures in a fixed order, heap and non-heap first, then each memory pool,
 * and hands the four numbers of each to a visitor. walk_usage drives this and asks a UsageSource
 * for beans and method handles; LookedUpUsage answers by looking them up through JNI and keeps the
 * results in its members. Its calls build on one another: memory_bean must succeed before
 * bean_getter, and pool_count before pool. The first error ends the walk, and what the visitor has
 * already received stands.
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
    // Each pair holds a pointer into getters, so writing through it fills the struct even though
    // the loop variable is a copy.
    for (auto [getter, name] : {std::pair{&getters.init, env::JavaName("MemoryUsage.getInit")},
                                std::pair{&getters.used, env::JavaName("MemoryUsage.getUsed")},
                                std::pair{&getters.committed, env::JavaName("MemoryUsage.getCommitted")},
                                std::pair{&getters.max, env::JavaName("MemoryUsage.getMax")}}) {
        auto found = jni.method<jlong()>(usage_class, name, "()J");
        if (!found) return fail(found.error());
        *getter = *found;
    }
    return getters;
}

// The four calls read one MemoryUsage object, which is an immutable snapshot, so the values belong
// together. Java gives -1 for an undefined init or max, and that is passed on unchanged.
Result<UsageValues> read_usage(const env::JniEnv& jni, const UsageGetters& getters, jobject usage) {
    UsageValues values{};
    for (auto [getter, field] : {std::pair{&getters.init, &values.init}, std::pair{&getters.used, &values.used},
                                 std::pair{&getters.committed, &values.committed},
                                 std::pair{&getters.max, &values.max}}) {
        auto value = jni.call(usage, *getter);
        if (!value) return fail(value.error());
        *field = *value;
    }
    return values;
}

Result<jobject> LookedUpUsage::memory_bean() {
    auto get_bean = jni_.static_method<jobject()>(factory_, "ManagementFactory.getMemoryMXBean",
                                                  "()Ljava/lang/management/MemoryMXBean;");
    if (!get_bean) return fail(get_bean.error());
    auto bean = jni_.call_static(factory_, *get_bean);
    if (!bean) return fail(bean.error());
    auto bean_class = jni_.get_object_class(*bean);
    if (!bean_class) return fail(bean_class.error());
    // bean_getter looks its methods up on this class, so it is set only once both the bean and its
    // class were obtained.
    bean_class_ = *bean_class;
    bean_.bean = *bean;
    return bean;
}

Result<env::Method<jobject()>> LookedUpUsage::bean_getter(bool heap) {
    auto getter = heap ? jni_.method<jobject()>(bean_class_, "MemoryMXBean.getHeapMemoryUsage", USAGE_SIGNATURE)
                       : jni_.method<jobject()>(bean_class_, "MemoryMXBean.getNonHeapMemoryUsage", USAGE_SIGNATURE);
    if (!getter) return fail(getter.error());
    (heap ? bean_.heap_usage : bean_.non_heap_usage) = *getter;
    return getter;
}

// The class comes from the usage object itself, so no lookup by name is needed. The method handles
// outlive the reference to that class, which may go with a pool's local frame.
Result<UsageGetters> LookedUpUsage::usage_getters(jobject usage) {
    auto usage_class = jni_.get_object_class(usage);
    if (!usage_class) return fail(usage_class.error());
    auto getters = look_up_usage_getters(jni_, *usage_class);
    if (!getters) return fail(getters.error());
    getters_ = *getters;
    return getters;
}

Result<jint> LookedUpUsage::pool_count() {
    auto list = look_up_pool_list(jni_, factory_);
    if (!list) return fail(list.error());
    // Stored before the size is asked for, because both that call and every later pool(index) go
    // through list_.
    list_ = *list;
    return jni_.call(list_->pools, list_->list.size);
}

Result<jobject> LookedUpUsage::pool(jint index) { return jni_.call(list_->pools, list_->list.get, index); }

Result<> walk_usage(const env::JniEnv& jni, UsageSource& source, UsageVisitor& visitor) {
    // Shared by both halves of the walk: the getters are requested anew for each usage object, and
    // the source decides whether that costs a lookup.
    auto values_of = [&](jobject usage) -> Result<UsageValues> {
        auto getters = source.usage_getters(usage);
        if (!getters) return fail(getters.error());
        return read_usage(jni, *getters, usage);
    };

    if (auto written = visitor.heading("\nMemory usage:\n"); !written) return written;
    auto bean = source.memory_bean();
    if (!bean) return fail(bean.error());
    for (auto [heap, name] : {std::pair{true, "Heap memory"}, std::pair{false, "Non-heap memory"}}) {
        auto getter = source.bean_getter(heap);
        if (!getter) return fail(getter.error());
        auto usage = jni.call(*bean, *getter);
        if (!usage) return fail(usage.error());
        auto values = values_of(*usage);
        if (!values) return fail(values.error());
        // The two areas belong to the memory bean and not to a pool, so the visitor gets a null
        // pool.
        if (auto done = visitor.area(name, *values, nullptr); !done) return done;
    }

    if (auto written = visitor.heading("\nMemory pool usage:\n"); !written) return written;
    // This comes before any pool's frame is opened, so the list it obtains stays valid through all
    // iterations. A count of 0 leaves the heading with nothing under it.
    auto count = source.pool_count();
    if (!count) return fail(count.error());
    const PoolMethods& methods = source.pool_methods();
    for (jint i = 0; i < *count; ++i) {
        // The frame closes at the end of each iteration and on every early return, so references
        // do not add up with the number of pools. The pool passed to the visitor dies with it and
        // must not be kept past the call.
        env::ScopedLocalFrame frame(jni, LOCAL_REFS_PER_POOL);
        auto pool = source.pool(i);
        if (!pool) return fail(pool.error());
        auto name_object = jni.call(*pool, methods.get_name);
        if (!name_object) return fail(name_object.error());
        auto usage = jni.call(*pool, methods.get_usage);
        if (!usage) return fail(usage.error());
        auto name = jni.string_text(*name_object);
        if (!name) return fail(name.error());
        auto values = values_of(*usage);
        if (!values) return fail(values.error());
        if (auto done = visitor.area(std::move(*name), *values, *pool); !done) return done;
    }
    return {};
}

}  // namespace oomsentry
