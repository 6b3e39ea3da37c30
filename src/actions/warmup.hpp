#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "actions/attach_command.hpp"
#include "jvm/env.hpp"
#include "actions/management_lookup.hpp"
#include "actions/memory_usage.hpp"
#include "actions/reserve.hpp"
#include "jvm/env_jni.hpp"
#include "base/err.hpp"

namespace oomsentry {

// A part that could not be prepared is absent: its action takes the path that
// looks everything up at the event.
struct ManagementCache {
    std::optional<ReportCache> report;
    std::optional<DumpTarget> dump;  // a global reference to the bean
};

// Prepares, off the application's start-up path, everything that the dump and
// the report use, so that at the event no class is loaded and no bean is
// created: a full heap or metaspace then leaves them enough to work with.
class Warmup {
public:
    // The cache once the warm-up has finished; null before, so that an event
    // that comes first takes the path that looks everything up.
    const ManagementCache* ready() const { return ready_.load(std::memory_order_acquire); }

    // Does the lookups and calls on the calling thread, then publishes. Once:
    // a second call does nothing.
    void run(const env::JniEnv& jni);

    // One more step for run, after the beans; added before the start.
    void also_prepare(std::function<void(const env::JniEnv&)> step) { steps_.push_back(std::move(step)); }
    // A step for the warm-up's first moment, before the application can have
    // used up what it needs (threads above all). It waits only through the
    // pause it is given, the agent thread's own.
    using FirstStep = std::function<void(const env::JniEnv&, const AttachCommand::Pause&)>;
    void also_prepare_at_once(FirstStep step) { first_steps_.push_back(std::move(step)); }
    void run_first_steps(const env::JniEnv& jni, const AttachCommand::Pause& pause) const {
        for (const auto& step : first_steps_) step(jni, pause);
    }
    // For a first step that starts the JVM's attach listener: start asks the
    // JVM for it already, and the step waits for it.
    void ask_for_listener_at_start() { ask_for_listener_ = true; }

    // Starts the agent thread that allocates the early reserve at once (when
    // there is a reserve), and after the delay the whole reserve and the
    // warm-up; its Thread object is made here, on the thread of the VMInit
    // event, which goes on at once. The JVM's reason when no thread could be
    // started.
    static Result<> start(std::shared_ptr<Warmup> warmup, std::shared_ptr<HeapReserve> reserve,
                          const env::JvmTiEnv& jvmti, const env::JniEnv& jni);

    // Whether the agent thread is past its delay and not yet done: taking the
    // whole reserve or warming up.
    bool busy() const { return busy_.load(std::memory_order_acquire); }
    void set_busy(bool busy) { busy_.store(busy, std::memory_order_release); }
    // Waits, at most limit, until the agent thread is not busy: an event that
    // comes while it warms up would otherwise share the released reserve's room
    // with it. True when it is not busy.
    bool wait_until_idle(std::chrono::milliseconds limit) const;
    // Whether the agent thread has done all it will do, or could not start.
    bool finished() const { return finished_.load(std::memory_order_acquire); }
    void mark_finished() { finished_.store(true, std::memory_order_release); }

private:
    // Set by the agent thread, read by events and the GC watch: atomics.
    std::atomic<bool> busy_{false};
    std::atomic<bool> finished_{false};
    // Written by run before ready_ publishes it (release), read only through
    // ready() (acquire) after.
    ManagementCache cache_;
    // Added at load, before the start; read-only after.
    std::vector<std::function<void(const env::JniEnv&)>> steps_;
    std::vector<FirstStep> first_steps_;
    bool ask_for_listener_ = false;  // set at load, before the start
    std::atomic<const ManagementCache*> ready_{nullptr};
    // Once-only guards of start and run: atomics.
    std::atomic<bool> started_{false};
    std::atomic<bool> ran_{false};
};

// How long the agent thread waits after the early reserve before it goes on
// with the whole one and the warm-up: the JVM's own start-up,
// and a short-lived JVM's whole life (`java -version`), are over by then, so
// they never compete with its class loading and its share of the heap.
inline constexpr jlong WARM_UP_DELAY_MS = 500;

// The path the warm-up passes to dumpHeap: it ends in ".hprof" but its parent
// is no directory, so the call runs the Java side and fails at the open.
inline constexpr const char* WARM_UP_DUMP_PATH = "/dev/null/oomsentry-warm-up.hprof";

}  // namespace oomsentry
