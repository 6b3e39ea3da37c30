/*
 * Lets a unit test watch code that sets up JVM TI events without a JVM. The code under test calls
 * through env into the function table, whose entries note the call in the fixture that current
 * points to, then mostly return the result the test chose beforehand. A fixture must therefore be
 * alive for as long as its table may be called.
 */
#pragma once

#include <cstdlib>
#include <cstring>
#include <vector>

#include "jvm/jvmti.hpp"

namespace oomsentry::testing {

// A JVM TI environment whose table holds only the event and capability
// entries; the fake entries reach the current fixture through one pointer.
struct FakeEventJvmti {
    // An entry the constructor does not fill stays null, so code that starts to use another JVM TI
    // function needs one added there first.
    jvmtiInterface_1_ table{};
    _jvmtiEnv env{};
    jvmtiError set_callbacks_result = JVMTI_ERROR_NONE;
    jvmtiError set_mode_result = JVMTI_ERROR_NONE;
    jvmtiError add_capabilities_result = JVMTI_ERROR_NONE;
    std::vector<std::string> calls;
    jvmtiEventCallbacks callbacks{};
    jint callbacks_size = 0;
    jvmtiEventMode mode{};
    jvmtiEvent event{};
    std::vector<jvmtiEvent> enabled;  // every event enabled, in order
    // Starts as something other than null, so a test can tell that null was really passed.
    jthread thread = reinterpret_cast<jthread>(0x1);
    jvmtiCapabilities added{};
    // The calling thread's name, as GetThreadInfo gives it.
    const char* thread_name = "main";

    // Table entries are plain function pointers and cannot capture a fixture. A second fixture
    // takes over the calls of the first, and destroying either one leaves null here.
    static inline FakeEventJvmti* current = nullptr;

    FakeEventJvmti() {
        current = this;
        env.functions = &table;
        table.SetEventCallbacks = [](jvmtiEnv*, const jvmtiEventCallbacks* cb, jint size) {
            current->calls.push_back("SetEventCallbacks");
            // Copies the full struct whatever size says, so cb must point to a whole one.
            std::memcpy(&current->callbacks, cb, sizeof(jvmtiEventCallbacks));
            current->callbacks_size = size;
            return current->set_callbacks_result;
        };
        table.SetEventNotificationMode = &set_event_notification_mode;
        table.GetCapabilities = [](jvmtiEnv*, jvmtiCapabilities* caps) {
            current->calls.push_back("GetCapabilities");
            std::memset(caps, 0, sizeof(*caps));
            return JVMTI_ERROR_NONE;
        };
        table.GetThreadInfo = [](jvmtiEnv*, jthread, jvmtiThreadInfo* info) {
            std::memset(info, 0, sizeof(*info));
            // Allocated with malloc because the caller hands it back to Deallocate, which uses
            // free.
            info->name = strdup(current->thread_name);
            return JVMTI_ERROR_NONE;
        };
        table.Deallocate = [](jvmtiEnv*, unsigned char* memory) {
            std::free(memory);
            return JVMTI_ERROR_NONE;
        };
        table.AddCapabilities = [](jvmtiEnv*, const jvmtiCapabilities* caps) {
            current->calls.push_back("AddCapabilities");
            current->added = *caps;
            return current->add_capabilities_result;
        };
    }
    ~FakeEventJvmti() { current = nullptr; }

    // The table entry is variadic; the agent passes exactly four arguments.
    static jvmtiError JNICALL set_event_notification_mode(jvmtiEnv*, jvmtiEventMode mode, jvmtiEvent event,
                                                          jthread thread, ...) {
        current->calls.push_back("SetEventNotificationMode");
        current->mode = mode;
        current->event = event;
        current->thread = thread;
        // A refused or disabling call still shows in mode, event and thread but adds nothing here;
        // disabling removes nothing either.
        if (current->set_mode_result == JVMTI_ERROR_NONE && mode == JVMTI_ENABLE) current->enabled.push_back(event);
        return current->set_mode_result;
    }
    // A copy's env.functions would still point at the source's table.
    FakeEventJvmti(const FakeEventJvmti&) = delete;
    FakeEventJvmti& operator=(const FakeEventJvmti&) = delete;
};

}  // namespace oomsentry::testing
