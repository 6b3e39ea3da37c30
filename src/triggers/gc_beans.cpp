#include "triggers/gc_beans.hpp"

#include "actions/management_lookup.hpp"
#include "actions/memory_usage.hpp"
#include "actions/reserve.hpp"

namespace oomsentry {

namespace {

constexpr jint LOOKUP_FRAME_CAPACITY = 64;
// A reading's local references: a usage object, at most.
constexpr jint READ_FRAME_CAPACITY = 4;

Result<std::string> text_of(const env::JniEnv& jni, jobject object, const env::Method<jobject()>& getter) {
    auto string = jni.call(object, getter);
    if (!string) return fail(string.error());
    return jni.string_text(*string);
}

}  // namespace

void GcBeans::delete_references(const env::JniEnv& jni) {
    for (jobject global : beans_) jni.delete_global_ref(global);
    for (jobject global : pools_) jni.delete_global_ref(global);
    beans_.clear();
    pools_.clear();
}

Result<GcBeans> GcBeans::look_up(const env::JniEnv& jni) {
    env::ScopedLocalFrame frame(jni, LOOKUP_FRAME_CAPACITY);
    GcBeans found;
    // The watch looks again at every period while a lookup fails, which it
    // does most on a full heap: what a failed one made goes with it.
    struct Undo {
        const env::JniEnv& jni;
        GcBeans& found;
        bool done = false;
        ~Undo() {
            if (!done) found.delete_references(jni);
        }
    } undo{jni, found};
    auto heap = heap_figures(jni);
    if (!heap) return fail(heap.error());
    found.max_heap_bytes_ = heap->max;

    auto factory = jni.find_class("java/lang/management/ManagementFactory");
    if (!factory) return fail(factory.error());
    auto get_beans = jni.static_method<jobject()>(*factory, "ManagementFactory.getGarbageCollectorMXBeans",
                                                  "()Ljava/util/List;");
    if (!get_beans) return fail(get_beans.error());
    // The pool list first: its list methods walk the beans' list too.
    auto pools = look_up_pool_list(jni, *factory);
    if (!pools) return fail(pools.error());
    const ListMethods& list = pools->list;
    auto bean_class = jni.find_class("java/lang/management/GarbageCollectorMXBean");
    if (!bean_class) return fail(bean_class.error());
    auto get_name = jni.method<jobject()>(*bean_class, "GarbageCollectorMXBean.getName", "()Ljava/lang/String;");
    if (!get_name) return fail(get_name.error());
    auto get_time = jni.method<jlong()>(*bean_class, "GarbageCollectorMXBean.getCollectionTime", "()J");
    if (!get_time) return fail(get_time.error());
    found.get_collection_time_ = *get_time;
    auto get_count = jni.method<jlong()>(*bean_class, "GarbageCollectorMXBean.getCollectionCount", "()J");
    if (!get_count) return fail(get_count.error());
    found.get_collection_count_ = *get_count;

    auto beans = jni.call_static(*factory, *get_beans);
    if (!beans) return fail(beans.error());
    auto count = jni.call(*beans, list.size);
    if (!count) return fail(count.error());
    for (jint i = 0; i < *count; ++i) {
        auto bean = jni.call(*beans, list.get, i);
        if (!bean) return fail(bean.error());
        auto name = text_of(jni, *bean, *get_name);
        if (!name) return fail(name.error());
        if (name->ends_with(" Pauses")) continue;
        // A first read, so that the sampling loop never meets a first call.
        if (auto time = jni.call(*bean, *get_time); !time) return fail(time.error());
        auto global = jni.new_global_ref(*bean);
        if (!global) return fail(global.error());
        found.beans_.push_back(*global);
    }
    if (found.beans_.empty()) return fail(Error::jni("no garbage collector bean"));

    // The heap's pools: their usage after a collection is the JVM's own
    // figure for what the cycle left.
    auto pool_class = jni.find_class("java/lang/management/MemoryPoolMXBean");
    if (!pool_class) return fail(pool_class.error());
    auto get_type =
        jni.method<jobject()>(*pool_class, "MemoryPoolMXBean.getType", "()Ljava/lang/management/MemoryType;");
    if (!get_type) return fail(get_type.error());
    auto get_collection_usage =
        jni.method<jobject()>(*pool_class, "MemoryPoolMXBean.getCollectionUsage", USAGE_SIGNATURE);
    if (!get_collection_usage) return fail(get_collection_usage.error());
    found.get_collection_usage_ = *get_collection_usage;
    auto type_class = jni.find_class("java/lang/management/MemoryType");
    if (!type_class) return fail(type_class.error());
    auto type_name = jni.method<jobject()>(*type_class, "MemoryType.name", "()Ljava/lang/String;");
    if (!type_name) return fail(type_name.error());
    auto usage_class = jni.find_class("java/lang/management/MemoryUsage");
    if (!usage_class) return fail(usage_class.error());
    auto usage_getters = look_up_usage_getters(jni, *usage_class);
    if (!usage_getters) return fail(usage_getters.error());
    found.get_used_ = usage_getters->used;

    auto pool_count = jni.call(pools->pools, list.size);
    if (!pool_count) return fail(pool_count.error());
    for (jint i = 0; i < *pool_count; ++i) {
        auto pool = jni.call(pools->pools, list.get, i);
        if (!pool) return fail(pool.error());
        auto type = jni.call(*pool, *get_type);
        if (!type) return fail(type.error());
        auto type_text = text_of(jni, *type, *type_name);
        if (!type_text) return fail(type_text.error());
        if (*type_text != "HEAP") continue;
        // A generational concurrent collector's young pool holds what was
        // allocated since its last minor cycle, which it clears back to back:
        // its old pool is what lasts.
        auto pool_name = text_of(jni, *pool, pools->pool.get_name);
        if (!pool_name) return fail(pool_name.error());
        if (pool_name->find("Young") != std::string::npos) continue;
        auto global = jni.new_global_ref(*pool);
        if (!global) return fail(global.error());
        found.pools_.push_back(*global);
    }
    // Every figure once, so that the sampling loop never meets a first call.
    if (auto cycles = found.collection_count(jni); !cycles) return fail(cycles.error());
    if (auto fill = found.heap_after_cycle_percent(jni); !fill) return fail(fill.error());
    undo.done = true;
    return found;
}

Result<jlong> GcBeans::collection_time_ms(const env::JniEnv& jni) const { return sum(jni, get_collection_time_); }

Result<jlong> GcBeans::collection_count(const env::JniEnv& jni) const { return sum(jni, get_collection_count_); }

Result<jlong> GcBeans::sum(const env::JniEnv& jni, env::Method<jlong()> getter) const {
    jlong total = 0;
    for (jobject bean : beans_) {
        auto value = jni.call(bean, getter);
        if (!value) return fail(value.error());
        if (*value > 0) total += *value;
    }
    return total;
}

Result<double> GcBeans::heap_after_cycle_percent(const env::JniEnv& jni) const {
    env::ScopedLocalFrame frame(jni, READ_FRAME_CAPACITY);
    jlong used = 0;
    for (jobject pool : pools_) {
        auto usage = jni.call(pool, get_collection_usage_);
        if (!usage) return fail(usage.error());
        auto pool_used = jni.call(*usage, get_used_);
        jni.delete_local_ref(*usage);
        if (!pool_used) return fail(pool_used.error());
        used += *pool_used;
    }
    if (max_heap_bytes_ <= 0) return 0.0;
    return 100.0 * static_cast<double>(used) / static_cast<double>(max_heap_bytes_);
}

Result<GcReading> GcBeans::read(const env::JniEnv& jni) {
    auto time = collection_time_ms(jni);
    if (!time) return fail(time.error());
    auto cycles = collection_count(jni);
    if (!cycles) return fail(cycles.error());
    if (*cycles != cycles_seen_ && *cycles > 0) {
        // Failed for want of room: this cycle's figure is read at the next look.
        if (auto fill = heap_after_cycle_percent(jni)) {
            cycles_seen_ = *cycles;
            fill_ = *fill;
        }
    }
    return GcReading{*time, fill_};
}

}  // namespace oomsentry
