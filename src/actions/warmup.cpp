#include "actions/warmup.hpp"

#include <thread>
#include <utility>

#include "actions/management_lookup.hpp"
#include "jvm/agent_thread.hpp"

namespace oomsentry {

namespace {

// Room for the lookups' local references, whatever the number of pools.
constexpr jint LOCAL_FRAME_CAPACITY = 512;

// The global references of one part; deleted again unless the part is kept.
class GlobalRefs {
public:
    explicit GlobalRefs(const env::JniEnv& jni) : jni_(jni) {}
    GlobalRefs(const GlobalRefs&) = delete;
    GlobalRefs& operator=(const GlobalRefs&) = delete;
    ~GlobalRefs() {
        if (kept_) return;
        for (jobject ref : refs_) jni_.delete_global_ref(ref);
    }
    Result<jobject> make(jobject local) {
        auto global = jni_.new_global_ref(local);
        if (global) refs_.push_back(*global);
        return global;
    }
    void keep() { kept_ = true; }

private:
    const env::JniEnv& jni_;
    std::vector<jobject> refs_;
    bool kept_ = false;
};

// Calls the four getters once, as the report does.
Result<> read_usage(const env::JniEnv& jni, const ReportCache& cache, jobject usage) {
    for (jmethodID getter : {cache.get_init, cache.get_used, cache.get_committed, cache.get_max}) {
        if (auto value = jni.call_long_method(usage, getter); !value) return fail(value.error());
    }
    return {};
}

Result<ReportCache> prepare_report(const env::JniEnv& jni, GlobalRefs& refs) {
    ReportCache cache{};
    auto factory = jni.find_class("java/lang/management/ManagementFactory");
    if (!factory) return fail(factory.error());
    auto get_memory_bean =
        jni.get_static_method_id(*factory, "getMemoryMXBean", "()Ljava/lang/management/MemoryMXBean;");
    if (!get_memory_bean) return fail(get_memory_bean.error());
    auto memory_bean = jni.call_static_object_method(*factory, *get_memory_bean);
    if (!memory_bean) return fail(memory_bean.error());
    auto bean_class = jni.get_object_class(*memory_bean);
    if (!bean_class) return fail(bean_class.error());
    auto get_heap_usage = jni.get_method_id(*bean_class, "getHeapMemoryUsage", USAGE_SIGNATURE);
    if (!get_heap_usage) return fail(get_heap_usage.error());
    auto get_non_heap_usage = jni.get_method_id(*bean_class, "getNonHeapMemoryUsage", USAGE_SIGNATURE);
    if (!get_non_heap_usage) return fail(get_non_heap_usage.error());
    cache.get_heap_usage = *get_heap_usage;
    cache.get_non_heap_usage = *get_non_heap_usage;

    auto usage_class = jni.find_class("java/lang/management/MemoryUsage");
    if (!usage_class) return fail(usage_class.error());
    for (auto [name, id] : {std::pair{"getInit", &cache.get_init}, std::pair{"getUsed", &cache.get_used},
                            std::pair{"getCommitted", &cache.get_committed}, std::pair{"getMax", &cache.get_max}}) {
        auto method = jni.get_method_id(*usage_class, name, "()J");
        if (!method) return fail(method.error());
        *id = *method;
    }
    for (jmethodID getter : {cache.get_heap_usage, cache.get_non_heap_usage}) {
        auto usage = jni.call_object_method(*memory_bean, getter);
        if (!usage) return fail(usage.error());
        if (auto read = read_usage(jni, cache, *usage); !read) return fail(read.error());
    }

    auto list = look_up_pool_list(jni, *factory);
    if (!list) return fail(list.error());
    cache.get_pool_name = list->get_name;
    cache.get_pool_usage = list->get_usage;

    auto count = jni.call_int_method(list->pools, list->size);
    if (!count) return fail(count.error());
    for (jint i = 0; i < *count; ++i) {
        auto pool = jni.call_object_method_with_int(list->pools, list->get, i);
        if (!pool) return fail(pool.error());
        auto name = jni.call_object_method(*pool, list->get_name);
        if (!name) return fail(name.error());
        auto chars = jni.get_string_utf_chars(static_cast<jstring>(*name));
        if (!chars) return fail(chars.error());
        jni.release_string_utf_chars(static_cast<jstring>(*name), chars->chars);
        auto usage = jni.call_object_method(*pool, list->get_usage);
        if (!usage) return fail(usage.error());
        if (auto read = read_usage(jni, cache, *usage); !read) return fail(read.error());
        auto global = refs.make(*pool);
        if (!global) return fail(global.error());
        cache.pools.push_back(*global);
    }

    auto global_bean = refs.make(*memory_bean);
    if (!global_bean) return fail(global_bean.error());
    cache.memory_bean = *global_bean;
    return cache;
}

Result<DumpTarget> prepare_dump(const env::JniEnv& jni, GlobalRefs& refs) {
    auto target = look_up_dump_target(jni);
    if (!target) return fail(target.error());
    // Runs the Java side of dumpHeap (the suffix check, a lambda to link) up
    // to the open of the file, which fails: nothing is collected or written.
    (void)jni.call_object_method_with_cstring_jboolean(target->bean, target->dump_heap, WARM_UP_DUMP_PATH, JNI_TRUE);
    auto global_bean = refs.make(target->bean);
    if (!global_bean) return fail(global_bean.error());
    return DumpTarget{*global_bean, target->dump_heap};
}

void warm_up(env::AgentThread& thread, Warmup& warmup, HeapReserve* reserve) {
    const env::JniEnv& jni = thread.jni();
    try {
        // At once, in parallel with the application's start: an event in the
        // first second then finds room for its own lookups.
        thread.in_local_frame([&] {
            if (auto heap = heap_figures(jni); heap && reserve) (void)reserve->allocate_early(jni, heap->max);
        });
        // Whether the wait ran its course or not, the work starts.
        (void)thread.sleep_until(std::chrono::steady_clock::now() + std::chrono::milliseconds(WARM_UP_DELAY_MS));
        warmup.set_busy(true);
        // A heap half full by now keeps the early reserve only.
        thread.in_local_frame([&] {
            if (auto heap = heap_figures(jni); heap && worth_preparing(*heap)) {
                if (reserve) (void)reserve->allocate(jni, heap->max);
                warmup.run(jni);
            }
        });
    } catch (...) {
        // Out of native memory: the events take the path without the cache.
    }
    warmup.set_busy(false);
    warmup.mark_finished();
}

}  // namespace

bool Warmup::wait_until_idle(std::chrono::milliseconds limit) const {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (busy()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

void Warmup::run(const env::JniEnv& jni) {
    if (ran_.exchange(true)) return;
    if (!jni.push_local_frame(LOCAL_FRAME_CAPACITY)) return;
    ManagementCache cache;
    {
        GlobalRefs refs(jni);
        if (auto report = prepare_report(jni, refs)) {
            cache.report = std::move(*report);
            refs.keep();
        }
    }
    {
        GlobalRefs refs(jni);
        if (auto dump = prepare_dump(jni, refs)) {
            cache.dump = *dump;
            refs.keep();
        }
    }
    jni.pop_local_frame();
    cache_ = std::move(cache);
    ready_.store(&cache_, std::memory_order_release);
    // After the publication: a step may wait, and events need not wait for it.
    for (const auto& step : steps_) step(jni);
}

bool Warmup::start(std::shared_ptr<Warmup> warmup, std::shared_ptr<HeapReserve> reserve, const env::JvmTiEnv& jvmti,
                   const env::JniEnv& jni) {
    if (warmup->started_.exchange(true)) return true;
    // The thread holds its own shares, since the JVM may exit, and the
    // controller go, while it runs.
    auto body = [warmup = std::move(warmup), reserve = std::move(reserve)](env::AgentThread& thread) {
        warm_up(thread, *warmup, reserve.get());
    };
    return env::start_agent_thread(jvmti, jni, "oomsentry warm-up", JVMTI_THREAD_NORM_PRIORITY, std::move(body))
        .has_value();
}

}  // namespace oomsentry
