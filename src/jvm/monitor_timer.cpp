/*
 * Blocks a thread until a steady-clock time by timed waits on a raw monitor. The constructor
 * enters the monitor and the destructor exits it, and RawMonitorWait needs its caller to own it,
 * so one thread must do all three.
 */
#include "jvm/monitor_timer.hpp"

#include <variant>

#include "jvm/jvmti_call.hpp"

namespace oomsentry::env {

namespace {

bool interrupted(const Error& error) {
    const auto* jvmti_error = std::get_if<Error::JvmTi>(&error.variant());
    return jvmti_error != nullptr && jvmti_error->code == JVMTI_ERROR_INTERRUPT;
}

}  // namespace

MonitorTimer::MonitorTimer(jvmtiEnv* jvmti, jrawMonitorID monitor) : jvmti_(jvmti), monitor_(monitor) {
    entered_ = call_jvmti(jvmti_, &jvmtiInterface_1_::RawMonitorEnter, "RawMonitorEnter", monitor_).has_value();
}

MonitorTimer::~MonitorTimer() {
    if (entered_) (void)call_jvmti(jvmti_, &jvmtiInterface_1_::RawMonitorExit, "RawMonitorExit", monitor_);
}

bool MonitorTimer::sleep_until(std::chrono::steady_clock::time_point due) {
    if (!entered_) return false;
    while (true) {
        // Rounded up: with 0.3 ms left it waits 1 ms, where truncation to 0 would report the time
        // reached too early. Worked out anew on each pass, because a wait may end before its
        // timeout.
        auto left = std::chrono::ceil<std::chrono::milliseconds>(due - std::chrono::steady_clock::now()).count();
        if (left <= 0) return true;
        auto waited = call_jvmti(jvmti_, &jvmtiInterface_1_::RawMonitorWait, "RawMonitorWait", monitor_,
                                      static_cast<jlong>(left));
        // An interrupt of this thread only cuts the wait short.
        if (!waited && !interrupted(waited.error())) return false;
    }
}

}  // namespace oomsentry::env
