#include <gtest/gtest.h>

#include <unistd.h>

#include <thread>

#include "jvm/env.hpp"
#include "fakes/fake_jvmti_events.hpp"

namespace oomsentry::env {
namespace {

struct Received {
    jvmtiEnv* jvmti;
    JNIEnv* jni;
    jint flags;
    int calls;
};
Received received{};

void recording_handler(jvmtiEnv* jvmti, JNIEnv* jni, jint flags) {
    received = {jvmti, jni, flags, received.calls + 1};
}
void other_handler(jvmtiEnv*, JNIEnv*, jint) {}

class Registration : public ::testing::Test {
protected:
    void SetUp() override {
        EVENT_CALLBACKS = {};
        received = {};
    }
    void TearDown() override { EVENT_CALLBACKS = {}; }
    testing::FakeEventJvmti fake;
};

TEST_F(Registration, InstallsOnlyTheCallbackAndEnablesTheEventForAllThreads) {
    ASSERT_TRUE(JvmTiEnv(&fake.env).on_resource_exhausted(&recording_handler));
    EXPECT_EQ(fake.calls, (std::vector<std::string>{"SetEventCallbacks", "SetEventNotificationMode"}));
    EXPECT_EQ(fake.callbacks_size, static_cast<jint>(sizeof(jvmtiEventCallbacks)));
    EXPECT_EQ(fake.callbacks.ResourceExhausted, &env::resource_exhausted);
    jvmtiEventCallbacks others = fake.callbacks;
    others.ResourceExhausted = nullptr;
    const jvmtiEventCallbacks none{};
    EXPECT_EQ(std::memcmp(&others, &none, sizeof none), 0) << "only ResourceExhausted may be set";
    EXPECT_EQ(fake.mode, JVMTI_ENABLE);
    EXPECT_EQ(fake.event, JVMTI_EVENT_RESOURCE_EXHAUSTED);
    EXPECT_EQ(fake.thread, nullptr);
    EXPECT_EQ(EVENT_CALLBACKS.resource_exhausted, &recording_handler);
}

TEST_F(Registration, FailingSetEventCallbacksStopsButKeepsTheHandler) {
    fake.set_callbacks_result = JVMTI_ERROR_WRONG_PHASE;
    auto result = JvmTiEnv(&fake.env).on_resource_exhausted(&recording_handler);
    ASSERT_FALSE(result);
    EXPECT_EQ(to_string(result.error()), "JVMTI SetEventCallbacks failed: 112");
    EXPECT_EQ(fake.calls, std::vector<std::string>{"SetEventCallbacks"});
    EXPECT_EQ(EVENT_CALLBACKS.resource_exhausted, &recording_handler);
}

TEST_F(Registration, FailingSetEventNotificationModeIsReported) {
    fake.set_mode_result = JVMTI_ERROR_ILLEGAL_ARGUMENT;
    auto result = JvmTiEnv(&fake.env).on_resource_exhausted(&recording_handler);
    ASSERT_FALSE(result);
    EXPECT_EQ(to_string(result.error()), "JVMTI SetEventNotificationMode failed: 103");
}

TEST_F(Registration, SecondRegistrationReplacesTheHandler) {
    ASSERT_TRUE(JvmTiEnv(&fake.env).on_resource_exhausted(&other_handler));
    ASSERT_TRUE(JvmTiEnv(&fake.env).on_resource_exhausted(&recording_handler));
    EXPECT_EQ(EVENT_CALLBACKS.resource_exhausted, &recording_handler);
}

TEST_F(Registration, CallbackPassesExactlyWhatTheJvmGave) {
    EVENT_CALLBACKS.resource_exhausted = &recording_handler;
    auto* jvmti = reinterpret_cast<jvmtiEnv*>(0x1111);
    auto* jni = reinterpret_cast<JNIEnv*>(0x2222);
    resource_exhausted(jvmti, jni, 1 | 2, reinterpret_cast<const void*>(0x3333), "Java heap space");
    EXPECT_EQ(received.calls, 1);
    EXPECT_EQ(received.jvmti, jvmti);
    EXPECT_EQ(received.jni, jni);
    EXPECT_EQ(received.flags, 3);
}

TEST_F(Registration, CallbackWithoutHandlerWritesTheFallbackLine) {
    ::testing::internal::CaptureStdout();
    resource_exhausted(nullptr, nullptr, 3, nullptr, "Java heap space");
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "No resource exhaustion exit registered\n");
    EXPECT_EQ(received.calls, 0);
}

JNIEnv* vm_init_jni = nullptr;
void recording_vm_init(jvmtiEnv*, JNIEnv* jni) { vm_init_jni = jni; }

// SetEventCallbacks replaces the whole record: whichever registration comes
// second must keep the entry of the first.
TEST_F(Registration, VmInitAndResourceExhaustedKeepEachOther) {
    for (bool vm_init_first : {true, false}) {
        EVENT_CALLBACKS = {};
        fake.calls.clear();
        JvmTiEnv env(&fake.env);
        if (vm_init_first) {
            ASSERT_TRUE(env.on_vm_init(&recording_vm_init));
        }
        ASSERT_TRUE(env.on_resource_exhausted(&recording_handler));
        if (!vm_init_first) {
            ASSERT_TRUE(env.on_vm_init(&recording_vm_init));
        }
        EXPECT_EQ(fake.callbacks.VMInit, &env::vm_init);
        EXPECT_EQ(fake.callbacks.ResourceExhausted, &env::resource_exhausted);
        EXPECT_EQ(fake.event, vm_init_first ? JVMTI_EVENT_RESOURCE_EXHAUSTED : JVMTI_EVENT_VM_INIT);
        EXPECT_EQ(fake.calls.size(), 4u);
    }
    auto* jni = reinterpret_cast<JNIEnv*>(0x2222);
    vm_init(nullptr, jni, nullptr);
    EXPECT_EQ(vm_init_jni, jni);
}

TEST_F(Registration, AnEventOnTheAgentsOwnThreadIsNotPassedOn) {
    EVENT_CALLBACKS.resource_exhausted = &recording_handler;
    std::thread agent([] {
        mark_agent_thread();
        ::testing::internal::CaptureStdout();
        resource_exhausted(nullptr, nullptr, 3, nullptr, "Java heap space");
        EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    });
    agent.join();
    EXPECT_EQ(received.calls, 0);
    EXPECT_FALSE(on_agent_thread()) << "the mark belongs to the thread that set it";
    resource_exhausted(nullptr, nullptr, 3, nullptr, "Java heap space");
    EXPECT_EQ(received.calls, 1);
}

TEST(RegistrationDeath, MissingEntriesAreFatal) {
    struct Case {
        void (*clear)(jvmtiInterface_1_&);
        const char* message;
    };
    const Case cases[] = {
        {[](jvmtiInterface_1_& t) { t.SetEventCallbacks = nullptr; }, "SetEventCallbacks function not found"},
        {[](jvmtiInterface_1_& t) { t.SetEventNotificationMode = nullptr; },
         "SetEventNotificationMode function not found"},
    };
    for (const auto& c : cases) {
        EXPECT_DEATH(
            {
                testing::FakeEventJvmti fake;
                c.clear(fake.table);
                (void)JvmTiEnv(&fake.env).on_resource_exhausted(&other_handler);
            },
            c.message);
    }
}

}  // namespace
}  // namespace oomsentry::env
