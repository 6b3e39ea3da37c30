/*
 * Checks that ExitHook hands a Java thread to Runtime.addShutdownHook and later tells from that
 * thread's JVM TI state whether the exit has begun. The fake Java methods record the thread's name
 * and the hook object, while the fake GetThreadState answers from fixture fields that a test
 * changes between queries. When Java refuses the hook, add must return an error and clean up after
 * itself.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "fakes/fake_jni.hpp"
#include "jvm/exit_hook.hpp"

namespace oomsentry::env {
namespace {

// java.lang.Thread and Runtime over the fake table, and a JVM TI table whose
// GetThreadState gives `state` for the hook handed to addShutdownHook.
class ExitHooks : public ::testing::Test {
protected:
    void SetUp() override {
        // The table entry for GetThreadState is a plain function pointer, so its lambda can't
        // capture this and finds the fixture through the static pointer instead.
        current = this;
        jclass thread_class = jni.add_class("java/lang/Thread");
        jni.add_method(thread_class, "<init>", "(Ljava/lang/String;)V", [this](jobject, const jvalue* args) {
            thread_name = jni.string_text(args[0].l);
            return jvalue{};
        });
        jclass runtime_class = jni.add_class("java/lang/Runtime");
        jobject runtime = jni.add_object(runtime_class);
        jni.add_static_method(runtime_class, "getRuntime", "()Ljava/lang/Runtime;",
                              [runtime](jobject, const jvalue*) { return FakeJni::object_value(runtime); });
        jni.add_method(runtime_class, "addShutdownHook", "(Ljava/lang/Thread;)V", [this](jobject, const jvalue* args) {
            // Raising only marks the exception as pending and the fake then returns normally, so
            // the caller learns of the refusal only by checking for an exception after the call.
            if (refusal) jni.raise(refusal);
            hook = args[0].l;
            return jvalue{};
        });
        jvmti.functions = &table;
        table.GetThreadState = [](jvmtiEnv*, jthread thread, jint* state) {
            // Returning before the write leaves *state untouched, so a caller gets nothing to
            // judge by when the query fails.
            if (current->state_error != JVMTI_ERROR_NONE) return current->state_error;
            EXPECT_EQ(thread, current->hook);
            *state = current->state;
            return JVMTI_ERROR_NONE;
        };
    }

    static inline ExitHooks* current = nullptr;
    FakeJni jni;
    jvmtiInterface_1_ table{};
    _jvmtiEnv jvmti{};
    std::optional<std::string> thread_name;
    jobject hook = nullptr;
    // Null makes addShutdownHook accept the hook.
    jthrowable refusal = nullptr;
    jint state = 0;
    jvmtiError state_error = JVMTI_ERROR_NONE;
};

TEST_F(ExitHooks, TellTheExitFromTheHooksStart) {
    auto added = ExitHook::add(&jvmti, JniEnv(jni.env()));
    ASSERT_TRUE(added) << to_string(added.error());
    EXPECT_EQ(thread_name, "oomsentry exit hook");
    ASSERT_NE(hook, nullptr);
    // exit_begun needs the hook long after add has returned, when a local reference may no longer
    // be valid, hence exactly one global reference.
    EXPECT_EQ(jni.globals.count(hook), 1u);

    struct Case {
        jint state;
        jvmtiError error;
        bool exit_begun;
    };
    // A state of 0 is a thread not yet started. A running hook and a finished one both mean that
    // the exit has begun, so testing for ALIVE alone would miss the third row. In the last row the
    // fake returns the error first, so TERMINATED never arrives.
    for (const Case& c : {Case{0, JVMTI_ERROR_NONE, false},
                          Case{JVMTI_THREAD_STATE_ALIVE | JVMTI_THREAD_STATE_RUNNABLE, JVMTI_ERROR_NONE, true},
                          Case{JVMTI_THREAD_STATE_TERMINATED, JVMTI_ERROR_NONE, true},
                          // Unreadable: the events keep acting.
                          Case{JVMTI_THREAD_STATE_TERMINATED, JVMTI_ERROR_WRONG_PHASE, false}}) {
        state = c.state;
        state_error = c.error;
        EXPECT_EQ(added->exit_begun(), c.exit_begun) << c.state << " " << c.error;
    }
}

TEST_F(ExitHooks, AHookTheJvmRefusesLeavesNothingPendingOrHeld) {
    refusal = jni.add_throwable("java/lang/IllegalStateException", "Shutdown in progress");
    auto added = ExitHook::add(&jvmti, JniEnv(jni.env()));
    ASSERT_FALSE(added);
    // The Java message has to end up in the error, so it must be fetched before the exception is
    // lost. Still pending, the exception would rule out most further JNI calls on this thread.
    EXPECT_NE(to_string(added.error()).find("Shutdown in progress"), std::string::npos) << to_string(added.error());
    EXPECT_EQ(jni.pending, nullptr);
    EXPECT_TRUE(jni.globals.empty());
    EXPECT_TRUE(jni.violations.empty());
}

}  // namespace
}  // namespace oomsentry::env
