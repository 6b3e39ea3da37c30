#include "triggers/gc_beans.hpp"

#include "actions/management_lookup.hpp"
#include "actions/memory_usage.hpp"
#include "actions/reserve.hpp"

namespace oomsentry {

namespace {

// A lookup's local references: the classes and lists, and a few for each bean and pool. The loops
// delete none themselves, so the frame has to hold them together.
constexpr jint LOOKUP_FRAME_CAPACITY = 64;
// A reading's local references: a usage object, at most.
constexpr jint READ_FRAME_CAPACITY = 4;

Result<std::string> text_of(const env::JniEnv& jni, jobject object, const env::Method<jobject()>& getter) {
    auto string = OOMSENTRY_TRY(jni.call(object, getter));
    return jni.string_text(string);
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
    auto heap = OOMSENTRY_TRY(heap_figures(jni));
    found.max_heap_bytes_ = heap.max;

    auto factory = OOMSENTRY_TRY(jni.find_class("java/lang/management/ManagementFactory"));
    auto get_beans = OOMSENTRY_TRY(
        jni.static_method<jobject()>(factory, "ManagementFactory.getGarbageCollectorMXBeans", "()Ljava/util/List;"));
    // The pool list first: its list methods walk the beans' list too.
    auto pools = OOMSENTRY_TRY(look_up_pool_list(jni, factory));
    const ListMethods& list = pools.list;
    auto bean_class = OOMSENTRY_TRY(jni.find_class("java/lang/management/GarbageCollectorMXBean"));
    auto get_name =
        OOMSENTRY_TRY(jni.method<jobject()>(bean_class, "GarbageCollectorMXBean.getName", "()Ljava/lang/String;"));
    auto get_time = OOMSENTRY_TRY(jni.method<jlong()>(bean_class, "GarbageCollectorMXBean.getCollectionTime", "()J"));
    found.get_collection_time_ = get_time;
    auto get_count = OOMSENTRY_TRY(jni.method<jlong()>(bean_class, "GarbageCollectorMXBean.getCollectionCount", "()J"));
    found.get_collection_count_ = get_count;

    auto beans = OOMSENTRY_TRY(jni.call_static(factory, get_beans));
    auto count = OOMSENTRY_TRY(jni.call(beans, list.size));
    for (jint i = 0; i < count; ++i) {
        auto bean = OOMSENTRY_TRY(jni.call(beans, list.get, i));
        auto name = OOMSENTRY_TRY(text_of(jni, bean, get_name));
        if (name.ends_with(" Pauses")) continue;
        // A first read, so that the sampling loop never meets a first call.
        OOMSENTRY_TRY(jni.call(bean, get_time));
        auto global = OOMSENTRY_TRY(jni.new_global_ref(bean));
        found.beans_.push_back(global);
    }
    if (found.beans_.empty()) return fail(Error::jni("no garbage collector bean"));

    // The heap's pools: their usage after a collection is the JVM's own
    // figure for what the cycle left.
    auto pool_class = OOMSENTRY_TRY(jni.find_class("java/lang/management/MemoryPoolMXBean"));
    auto get_type = OOMSENTRY_TRY(
        jni.method<jobject()>(pool_class, "MemoryPoolMXBean.getType", "()Ljava/lang/management/MemoryType;"));
    auto get_collection_usage =
        OOMSENTRY_TRY(jni.method<jobject()>(pool_class, "MemoryPoolMXBean.getCollectionUsage", USAGE_SIGNATURE));
    found.get_collection_usage_ = get_collection_usage;
    auto type_class = OOMSENTRY_TRY(jni.find_class("java/lang/management/MemoryType"));
    auto type_name = OOMSENTRY_TRY(jni.method<jobject()>(type_class, "MemoryType.name", "()Ljava/lang/String;"));
    auto usage_class = OOMSENTRY_TRY(jni.find_class("java/lang/management/MemoryUsage"));
    auto usage_getters = OOMSENTRY_TRY(look_up_usage_getters(jni, usage_class));
    found.get_used_ = usage_getters.used;

    auto pool_count = OOMSENTRY_TRY(jni.call(pools.pools, list.size));
    for (jint i = 0; i < pool_count; ++i) {
        auto pool = OOMSENTRY_TRY(jni.call(pools.pools, list.get, i));
        auto type = OOMSENTRY_TRY(jni.call(pool, get_type));
        auto type_text = OOMSENTRY_TRY(text_of(jni, type, type_name));
        if (type_text != "HEAP") continue;
        // A generational concurrent collector's young pool holds what was
        // allocated since its last minor cycle, which it clears back to back:
        // its old pool is what lasts.
        auto pool_name = OOMSENTRY_TRY(text_of(jni, pool, pools.pool.get_name));
        if (pool_name.find("Young") != std::string::npos) continue;
        auto global = OOMSENTRY_TRY(jni.new_global_ref(pool));
        found.pools_.push_back(global);
    }
    // Every figure once, so that the sampling loop never meets a first call.
    OOMSENTRY_TRY(found.collection_count(jni));
    OOMSENTRY_TRY(found.heap_after_cycle_percent(jni));
    undo.done = true;
    return found;
}

Result<jlong> GcBeans::collection_time_ms(const env::JniEnv& jni) const { return sum(jni, get_collection_time_); }

Result<jlong> GcBeans::collection_count(const env::JniEnv& jni) const { return sum(jni, get_collection_count_); }

Result<jlong> GcBeans::sum(const env::JniEnv& jni, env::Method<jlong()> getter) const {
    jlong total = 0;
    for (jobject bean : beans_) {
        auto value = OOMSENTRY_TRY(jni.call(bean, getter));
        if (value > 0) total += value;
    }
    return total;
}

Result<double> GcBeans::heap_after_cycle_percent(const env::JniEnv& jni) const {
    env::ScopedLocalFrame frame(jni, READ_FRAME_CAPACITY);
    jlong used = 0;
    for (jobject pool : pools_) {
        auto usage = OOMSENTRY_TRY(jni.call(pool, get_collection_usage_));
        auto pool_used = jni.call(usage, get_used_);
        jni.delete_local_ref(usage);
        used += OOMSENTRY_TRY(std::move(pool_used));
    }
    if (max_heap_bytes_ <= 0) return 0.0;
    return 100.0 * static_cast<double>(used) / static_cast<double>(max_heap_bytes_);
}

Result<GcReading> GcBeans::read(const env::JniEnv& jni) {
    auto time = OOMSENTRY_TRY(collection_time_ms(jni));
    auto cycles = OOMSENTRY_TRY(collection_count(jni));
    if (cycles != cycles_seen_ && cycles > 0) {
        // Failed for want of room: this cycle's figure is read at the next look.
        if (auto fill = heap_after_cycle_percent(jni)) {
            cycles_seen_ = cycles;
            fill_ = *fill;
        }
    }
    return GcReading{time, fill_};
}

}  // namespace oomsentry
