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

// Keeps each pool's bean: the walk reads them as the report does, and this
// makes the calls' first run happen now rather than at the event.
class PoolKeeper final : public UsageVisitor {
public:
    explicit PoolKeeper(GlobalRefs& refs) : refs_(refs) {}
    Result<> heading(std::string_view) override { return {}; }
    Result<> area(std::string, const UsageValues&, jobject pool) override {
        if (pool == nullptr) return {};
        auto global = OOMSENTRY_TRY(refs_.make(pool));
        pools.push_back(global);
        return {};
    }
    std::vector<jobject> pools;

private:
    GlobalRefs& refs_;
};

Result<ReportCache> prepare_report(const env::JniEnv& jni, GlobalRefs& refs) {
    auto factory = OOMSENTRY_TRY(jni.find_class("java/lang/management/ManagementFactory"));
    LookedUpUsage looked_up(jni, factory);
    PoolKeeper keeper(refs);
    OOMSENTRY_TRY(walk_usage(jni, looked_up, keeper));
    MemoryBean bean = looked_up.found_bean();
    auto global_bean = OOMSENTRY_TRY(refs.make(bean.bean));
    bean.bean = global_bean;
    return ReportCache{bean, *looked_up.found_getters(), std::move(keeper.pools), looked_up.pool_methods()};
}

Result<DumpTarget> prepare_dump(const env::JniEnv& jni, GlobalRefs& refs) {
    auto target = OOMSENTRY_TRY(look_up_dump_target(jni));
    // Runs the Java side of dumpHeap (the suffix check, a lambda to link) up
    // to the open of the file, which fails: nothing is collected or written.
    (void)jni.call(target.bean, target.dump_heap, WARM_UP_DUMP_PATH, JNI_TRUE);
    auto global_bean = OOMSENTRY_TRY(refs.make(target.bean));
    return DumpTarget{global_bean, target.dump_heap};
}

void warm_up(env::AgentThread& thread, Warmup& warmup, HeapReserve* reserve) {
    const env::JniEnv& jni = thread.jni();
    try {
        // At once, in parallel with the application's start: an event in the
        // first second then finds room for its own lookups.
        thread.in_local_frame([&] {
            if (auto heap = heap_figures(jni); heap && reserve) (void)reserve->allocate_early(jni, heap->max);
        });
        thread.in_local_frame([&] {
            warmup.run_first_steps(jni, [&thread](std::chrono::milliseconds pause) {
                return thread.sleep_until(env::AgentThread::Clock::now() + pause);
            });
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

Result<> Warmup::start(std::shared_ptr<Warmup> warmup, std::shared_ptr<HeapReserve> reserve,
                       const env::JvmTiEnv& jvmti, const env::JniEnv& jni) {
    if (warmup->started_.exchange(true)) return {};
    // At VMInit the application has not run yet: the JVM makes the listener's
    // thread only while its heap has room, and a heap filled before the
    // agent's thread gets the processor would have none.
    if (warmup->ask_for_listener_) AttachCommand::request_listener();
    // The thread holds its own shares, since the JVM may exit, and the
    // controller go, while it runs.
    auto body = [warmup = std::move(warmup), reserve = std::move(reserve)](env::AgentThread& thread) {
        warm_up(thread, *warmup, reserve.get());
    };
    return env::start_agent_thread(jvmti, jni, "oomsentry warm-up", JVMTI_THREAD_NORM_PRIORITY, std::move(body));
}

}  // namespace oomsentry
