#pragma once

#include <chrono>

#include "jvm/jvmti.hpp"

namespace oomsentry::env {

// Sleeps on a raw monitor of its own, entered for the timer's lifetime: the
// thread waits blocked in the JVM, not in native code, so the JVM's exit need
// not wait for it.
class MonitorTimer {
public:
    MonitorTimer(jvmtiEnv* jvmti, jrawMonitorID monitor);
    ~MonitorTimer();
    MonitorTimer(const MonitorTimer&) = delete;
    MonitorTimer& operator=(const MonitorTimer&) = delete;

    // False once the monitor is unusable (the JVM is ending).
    bool sleep_until(std::chrono::steady_clock::time_point due);

private:
    jvmtiEnv* jvmti_;
    jrawMonitorID monitor_;
    bool entered_ = false;
};

}  // namespace oomsentry::env
