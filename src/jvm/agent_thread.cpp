/*
 * Starts a JVM agent thread that runs a caller's function, and gives such functions a paced
 * polling loop. The starter makes the Thread object and the monitor, then passes body and monitor
 * in one heap block to the new thread's entry function, which frees it. A failed step returns its
 * error to the starter's caller.
 */
#include "jvm/agent_thread.hpp"

#include <memory>

#include "jvm/java_thread.hpp"
#include "jvm/jvmti_call.hpp"

namespace oomsentry::env {

namespace {

struct ThreadStart {
    AgentThreadBody body;
    jrawMonitorID monitor;
};

void JNICALL run_body(jvmtiEnv* jvmti, JNIEnv* jni_env, void* arg) {
    // Takes ownership before anything else, so the block is freed however the body ends.
    std::unique_ptr<ThreadStart> start(static_cast<ThreadStart*>(arg));
    mark_agent_thread();
    try {
        AgentThread thread(jvmti, jni_env, start->monitor);
        start->body(thread);
    } catch (...) {
        // Nothing may unwind into the JVM; the JVM's own events remain.
    }
}

}  // namespace

bool AgentThread::poll_every(Clock::time_point first, std::chrono::milliseconds period,
                             const std::function<bool()>& poll) {
    if (!sleep_until(first)) return false;
    auto due = first;
    while (true) {
        if (!in_local_frame(poll)) return true;
        due += period;
        auto now = Clock::now();
        // With a 100 ms period, a poll due at 200 but reached at 950 moves to 1050.
        if (due < now) due = now + period;
        if (!sleep_until(due)) return false;
    }
}

Result<> start_agent_thread(const JvmTiEnv& jvmti, const JniEnv& jni, const std::string& name, jint priority,
                            AgentThreadBody body) {
    auto thread = OOMSENTRY_TRY(new_thread_object(jni, name));
    jrawMonitorID monitor = nullptr;
    auto created = call_jvmti(jvmti.raw(), &jvmtiInterface_1_::CreateRawMonitor, "CreateRawMonitor", name.c_str(),
                              &monitor);
    if (!created) return created;
    auto start = std::make_unique<ThreadStart>(ThreadStart{std::move(body), monitor});
    auto started = call_jvmti(jvmti.raw(), &jvmtiInterface_1_::RunAgentThread, "RunAgentThread",
                              static_cast<jthread>(thread), &run_body, static_cast<const void*>(start.get()), priority);
    // No thread took the block: start still frees it, and the monitor is destroyed here.
    if (!started) {
        (void)call_jvmti(jvmti.raw(), &jvmtiInterface_1_::DestroyRawMonitor, "DestroyRawMonitor", monitor);
        return started;
    }
    (void)start.release();  // the thread's now
    return {};
}

}  // namespace oomsentry::env
