/*
 * Calls the JVMTI callbacks by hand against a fake JVMTI environment and checks what reaches a
 * recording handler. A test typically registers the handler through JvmTiEnv, calls
 * resource_exhausted, vm_init or vm_death as the JVM would, and then reads the recorder's fields.
 * The registered handler is state outside the fixture, so the fixture clears it before and after a
 * test. A second piece of state is the per-thread mark for the agent's own work: it is set while a
 * callback runs, and an exhaustion on a thread that already carries it is dropped.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <thread>

#include "jvm/env.hpp"
#include "fakes/fake_jvmti_events.hpp"

namespace oomsentry::env {
namespace {

class RecordingHandler final : public EventHandler {
public:
    // Everything is recorded before the throw, so a test can make the handler fail and still see
    // that it was reached.
    void on_resource_exhausted(JNIEnv* jni, jint flags, const char* description) override {
        ++events;
        event_jni = jni;
        event_flags = flags;
        event_description = description;
        // Sampled inside the call, because the mark is gone again once the callback has returned.
        agent_work_during_event = on_agent_thread();
        if (throw_bad_alloc) throw std::bad_alloc();
    }
    void on_vm_init(jvmtiEnv* jvmti, JNIEnv* jni) override {
        vm_init_jvmti = jvmti;
        vm_init_jni = jni;
        agent_work_during_vm_init = on_agent_thread();
        if (throw_bad_alloc) throw std::bad_alloc();
    }
    void on_vm_death() override {
        ++deaths;
        if (throw_bad_alloc) throw std::bad_alloc();
    }
    int events = 0;
    JNIEnv* event_jni = nullptr;
    jint event_flags = 0;
    // Keeps the pointer itself, so comparing it checks identity with the argument, not equal text.
    const char* event_description = nullptr;
    bool agent_work_during_event = false;
    jvmtiEnv* vm_init_jvmti = nullptr;
    JNIEnv* vm_init_jni = nullptr;
    bool agent_work_during_vm_init = false;
    bool throw_bad_alloc = false;
    int deaths = 0;
};

class Registration : public ::testing::Test {
protected:
    // The registration holds a pointer to the fixture's handler. Left in place, it would dangle
    // once the fixture is destroyed, and the test of the fallback line needs a start without a
    // handler.
    void SetUp() override { clear_event_handler(); }
    void TearDown() override { clear_event_handler(); }
    testing::FakeEventJvmti fake;
    RecordingHandler handler;
};

TEST_F(Registration, InstallsTheCallbacksAtOnceAndEnablesNothing) {
    ASSERT_TRUE(JvmTiEnv(&fake.env).set_event_handler(handler));
    // Compares the whole list, so a second recorded call would fail as well as a missing one.
    EXPECT_EQ(fake.calls, std::vector<std::string>{"SetEventCallbacks"});
    EXPECT_EQ(fake.callbacks_size, static_cast<jint>(sizeof(jvmtiEventCallbacks)));
    EXPECT_EQ(fake.callbacks.ResourceExhausted, &env::resource_exhausted);
    EXPECT_EQ(fake.callbacks.VMInit, &env::vm_init);
    EXPECT_EQ(fake.callbacks.VMDeath, &env::vm_death);
    // The table consists of function pointers. With the three expected ones set to null in a copy,
    // one more installed callback would leave a nonzero byte for memcmp to find.
    jvmtiEventCallbacks others = fake.callbacks;
    others.ResourceExhausted = nullptr;
    others.VMInit = nullptr;
    others.VMDeath = nullptr;
    const jvmtiEventCallbacks none{};
    EXPECT_EQ(std::memcmp(&others, &none, sizeof none), 0) << "only ResourceExhausted, VMInit and VMDeath may be set";
    EXPECT_TRUE(fake.enabled.empty());
    EXPECT_EQ(event_handler(), &handler);
}

TEST_F(Registration, EnablesAnEventForAllThreads) {
    ASSERT_TRUE(JvmTiEnv(&fake.env).enable_event(JVMTI_EVENT_RESOURCE_EXHAUSTED));
    EXPECT_EQ(fake.mode, JVMTI_ENABLE);
    EXPECT_EQ(fake.event, JVMTI_EVENT_RESOURCE_EXHAUSTED);
    // For JVMTI a null thread means that the event is switched for all threads.
    EXPECT_EQ(fake.thread, nullptr);
}

TEST_F(Registration, FailuresAreReportedWithTheCallAndItsCode) {
    // The numbers in the error texts are the JVMTI codes themselves: WRONG_PHASE is 112 and
    // ILLEGAL_ARGUMENT, further down, is 103.
    fake.set_callbacks_result = JVMTI_ERROR_WRONG_PHASE;
    auto installed = JvmTiEnv(&fake.env).set_event_handler(handler);
    ASSERT_FALSE(installed);
    EXPECT_EQ(to_string(installed.error()), "JVMTI SetEventCallbacks failed: 112");
    EXPECT_EQ(event_handler(), &handler) << "kept: the JVM may hold the callbacks regardless";

    fake.set_mode_result = JVMTI_ERROR_ILLEGAL_ARGUMENT;
    auto enabled = JvmTiEnv(&fake.env).enable_event(JVMTI_EVENT_VM_INIT);
    ASSERT_FALSE(enabled);
    EXPECT_EQ(to_string(enabled.error()), "JVMTI SetEventNotificationMode failed: 103");
}

TEST_F(Registration, CallbacksPassExactlyWhatTheJvmGaveAsTheAgentsOwnWork) {
    ASSERT_TRUE(JvmTiEnv(&fake.env).set_event_handler(handler));
    jvmtiEnv* jvmti = &fake.env;
    // No JNIEnv lives at this address. The callbacks have to hand it on without using it, and the
    // test just compares it.
    auto* jni = reinterpret_cast<JNIEnv*>(0x2222);
    const char* description = "Java heap space";
    // Two flag bits are set at once, 1 | 2 = 3, and the handler must get both.
    resource_exhausted(jvmti, jni, 1 | 2, reinterpret_cast<const void*>(0x3333), description);
    EXPECT_EQ(handler.events, 1);
    EXPECT_EQ(handler.event_jni, jni);
    EXPECT_EQ(handler.event_flags, 3);
    EXPECT_EQ(handler.event_description, description);
    EXPECT_TRUE(handler.agent_work_during_event);
    vm_init(jvmti, jni, nullptr);
    EXPECT_EQ(handler.vm_init_jvmti, jvmti);
    EXPECT_EQ(handler.vm_init_jni, jni);
    EXPECT_TRUE(handler.agent_work_during_vm_init);
    vm_death(jvmti, jni);
    EXPECT_EQ(handler.deaths, 1);
    EXPECT_FALSE(on_agent_thread()) << "only for the callback's duration";
}

TEST_F(Registration, AnExhaustionOnTheAttachListenersThreadIsNoEvent) {
    // The event's handling may be waiting for them: passed on, the exhaustion
    // would wait for the lock that handling holds.
    ASSERT_TRUE(JvmTiEnv(&fake.env).set_event_handler(handler));
    fake.thread_name = "Attach Listener";
    resource_exhausted(&fake.env, nullptr, 3, nullptr, "Java heap space");
    EXPECT_EQ(handler.events, 0);
    // Just the exact name is held back. "Attach Listener 2" merely begins with it and counts, so
    // these names raise the count from 0 to 3.
    for (const char* name : {"main", "Attach Listener 2", "JFR Periodic Tasks"}) {
        fake.thread_name = name;
        resource_exhausted(&fake.env, nullptr, 3, nullptr, "Java heap space");
    }
    EXPECT_EQ(handler.events, 3);
}

TEST_F(Registration, NothingAHandlerThrowsReachesTheJvm) {
    ASSERT_TRUE(JvmTiEnv(&fake.env).set_event_handler(handler));
    handler.throw_bad_alloc = true;
    // The environment is null, yet the event must still arrive, so the check of the thread's name
    // may not depend on having one.
    resource_exhausted(nullptr, nullptr, 3, nullptr, "Java heap space");
    vm_init(nullptr, nullptr, nullptr);
    vm_death(nullptr, nullptr);
    // The recorder counts before it throws, so 1 shows that the handler ran and its exception was
    // stopped on the way out. The mark has to be removed on that path too.
    EXPECT_EQ(handler.events, 1);
    EXPECT_EQ(handler.deaths, 1);
    EXPECT_FALSE(on_agent_thread());
}

TEST_F(Registration, CallbackWithoutHandlerWritesTheFallbackLine) {
    ::testing::internal::CaptureStdout();
    // SetUp has cleared the handler. Two callbacks run but the output holds one line, so one of
    // them stays silent.
    resource_exhausted(nullptr, nullptr, 3, nullptr, "Java heap space");
    vm_init(nullptr, nullptr, nullptr);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "No resource exhaustion exit registered\n");
}

TEST_F(Registration, AnEventOnTheAgentsOwnThreadIsNotPassedOn) {
    ASSERT_TRUE(JvmTiEnv(&fake.env).set_event_handler(handler));
    std::thread agent([] {
        mark_agent_thread();
        resource_exhausted(nullptr, nullptr, 3, nullptr, "Java heap space");
    });
    // Joined before the counter is read: events is a plain int without synchronisation.
    agent.join();
    EXPECT_EQ(handler.events, 0);
    EXPECT_FALSE(on_agent_thread()) << "the mark belongs to the thread that set it";
    {
        // The mark lasts until the closing brace. The event inside leaves the count at 0, the same
        // call after the brace brings it to 1.
        AgentWorkScope own_work;
        resource_exhausted(nullptr, nullptr, 3, nullptr, "Java heap space");
    }
    EXPECT_EQ(handler.events, 0);
    resource_exhausted(nullptr, nullptr, 3, nullptr, "Java heap space");
    EXPECT_EQ(handler.events, 1);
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
        // The statement runs in a child process, so the handler registered there does not reach
        // the parent. Fake and handler are built inside, which gives each case a complete table
        // with one entry removed, and the message tells which call ended the process.
        EXPECT_DEATH(
            {
                testing::FakeEventJvmti fake;
                RecordingHandler handler;
                c.clear(fake.table);
                (void)JvmTiEnv(&fake.env).set_event_handler(handler);
                (void)JvmTiEnv(&fake.env).enable_event(JVMTI_EVENT_RESOURCE_EXHAUSTED);
            },
            c.message);
    }
}

}  // namespace
}  // namespace oomsentry::env
