#pragma once

#include <chrono>
#include <climits>
#include <string>
#include <thread>
#include <vector>

#include "jvm/jvmti.hpp"

namespace oomsentry::testing {

// A JVM TI environment with the entries an agent thread uses: RunAgentThread
// runs the thread's function on a thread of its own and joins it before it
// returns, and the raw monitor's waits really wait, until waits_left is spent:
// the next one fails, as the JVM's end makes it.
struct FakeThreadJvmti {
    jvmtiInterface_1_ table{};
    _jvmtiEnv env{};
    JNIEnv* thread_jni = nullptr;  // what the thread's function gets
    jvmtiError run_result = JVMTI_ERROR_NONE;
    std::vector<jvmtiError> wait_results;  // taken in order, then success
    int waits_left = INT_MAX;
    std::vector<jlong> waits;
    std::vector<std::string> monitors;  // the name of each one created
    int monitors_destroyed = 0;
    int entered = 0;
    jthread thread = nullptr;
    jint priority = 0;

    static inline FakeThreadJvmti* current = nullptr;

    FakeThreadJvmti() {
        current = this;
        env.functions = &table;
        table.CreateRawMonitor = [](jvmtiEnv*, const char* name, jrawMonitorID* monitor) {
            current->monitors.emplace_back(name);
            *monitor = reinterpret_cast<jrawMonitorID>(current->monitors.size());
            return JVMTI_ERROR_NONE;
        };
        table.DestroyRawMonitor = [](jvmtiEnv*, jrawMonitorID) {
            ++current->monitors_destroyed;
            return JVMTI_ERROR_NONE;
        };
        table.RawMonitorEnter = [](jvmtiEnv*, jrawMonitorID) {
            ++current->entered;
            return JVMTI_ERROR_NONE;
        };
        table.RawMonitorExit = [](jvmtiEnv*, jrawMonitorID) {
            --current->entered;
            return JVMTI_ERROR_NONE;
        };
        table.RawMonitorWait = [](jvmtiEnv*, jrawMonitorID, jlong millis) {
            FakeThreadJvmti& self = *current;
            self.waits.push_back(millis);
            if (self.waits_left-- <= 0) return JVMTI_ERROR_NOT_MONITOR_OWNER;
            if (!self.wait_results.empty()) {
                jvmtiError result = self.wait_results.front();
                self.wait_results.erase(self.wait_results.begin());
                return result;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(millis));
            return JVMTI_ERROR_NONE;
        };
        table.RunAgentThread = [](jvmtiEnv* jvmti, jthread thread, jvmtiStartFunction proc, const void* arg,
                                  jint priority) {
            FakeThreadJvmti& self = *current;
            self.thread = thread;
            self.priority = priority;
            if (self.run_result != JVMTI_ERROR_NONE) return self.run_result;
            std::thread([&] { proc(jvmti, self.thread_jni, const_cast<void*>(arg)); }).join();
            return JVMTI_ERROR_NONE;
        };
    }
    ~FakeThreadJvmti() { current = nullptr; }
    FakeThreadJvmti(const FakeThreadJvmti&) = delete;
    FakeThreadJvmti& operator=(const FakeThreadJvmti&) = delete;
};

}  // namespace oomsentry::testing
