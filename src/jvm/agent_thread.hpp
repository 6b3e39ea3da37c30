#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "base/err.hpp"
#include "jvm/env.hpp"
#include "jvm/env_jni.hpp"
#include "jvm/jvmti.hpp"
#include "jvm/monitor_timer.hpp"

namespace oomsentry::env {

// What the body of an agent thread is given: the thread's JVM TI and JNI
// environments and its one way to wait, a raw monitor of its own. The wait
// allocates nothing and, blocked in the JVM, holds up no exit of the JVM.
class AgentThread {
public:
    using Clock = std::chrono::steady_clock;

    AgentThread(jvmtiEnv* jvmti, JNIEnv* jni_env, jrawMonitorID monitor)
        : jvmti_(jvmti), jni_env_(jni_env), jni_(jni_env), timer_(jvmti, monitor) {}
    AgentThread(const AgentThread&) = delete;
    AgentThread& operator=(const AgentThread&) = delete;

    jvmtiEnv* jvmti() const { return jvmti_; }
    JNIEnv* jni_env() const { return jni_env_; }
    const JniEnv& jni() const { return jni_; }

    // False once the monitor is unusable (the JVM is ending).
    bool sleep_until(Clock::time_point due) { return timer_.sleep_until(due); }

    // Runs step in a local frame of its own: the thread never returns to Java,
    // so a local reference that step makes would otherwise live as long as the
    // thread, and every collection would scan it. What step returns must
    // therefore be no local reference.
    template <typename Step>
    decltype(auto) in_local_frame(Step&& step) const {
        ScopedLocalFrame frame(jni_, LOCAL_FRAME_CAPACITY);
        return step();
    }

    // Calls poll at first and then once a period, each call in a local frame
    // of its own, until poll says false (then true) or a wait fails (false).
    // After a long stall (a collection holds this thread too) the next poll is
    // one period on, not a burst to catch up.
    bool poll_every(Clock::time_point first, std::chrono::milliseconds period, const std::function<bool()>& poll);

private:
    // Room for what one poll looks up or an event's actions make.
    static constexpr jint LOCAL_FRAME_CAPACITY = 512;

    jvmtiEnv* jvmti_;
    JNIEnv* jni_env_;
    JniEnv jni_;
    MonitorTimer timer_;
};

using AgentThreadBody = std::function<void(AgentThread&)>;

// Starts the daemon agent thread `name` running body. Its Thread object and
// its monitor are made now, on the calling thread, a JVM thread of the live
// phase (VMInit's): at an event nothing is created. The thread is marked as
// the agent's own for its whole life; whatever the body throws (native memory
// exhausted) ends it quietly.
Result<> start_agent_thread(const JvmTiEnv& jvmti, const JniEnv& jni, const std::string& name, jint priority,
                            AgentThreadBody body);

}  // namespace oomsentry::env
