/*
 * Starts agent threads through start_agent_thread against a fake JNI and a fake JVMTI, and checks
 * the thread's name, monitor, priority and polling loop. The JNI fake supplies the
 * java.lang.Thread object, the JVMTI fake supplies the monitor, runs the body and answers its
 * timed waits. The tests read what a body wrote as soon as start returns, so they rely on the body
 * having finished by then. Failures are injected by setting fields of the fakes before a start.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "fakes/fake_jni.hpp"
#include "fakes/fake_jvmti_threads.hpp"
#include "jvm/agent_thread.hpp"

namespace oomsentry::env {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

// Registers the classes the code under test looks up; they must be there before start is called.
class AgentThreads : public ::testing::Test {
protected:
    void SetUp() override {
        jvmti.thread_jni = jni.env();
        jclass thread_class = jni.add_class("java/lang/Thread");
        // Stands in for Thread's constructor and keeps the name it was given. thread_name is
        // optional so that a constructor that did not run differs from an empty name.
        jni.add_method(thread_class, "<init>", "(Ljava/lang/String;)V", [this](jobject, const jvalue* args) {
            thread_name = jni.string_text(args[0].l);
            return jvalue{};
        });
        jni.add_class("java/lang/Object");
    }
    Result<> start(AgentThreadBody body) {
        return start_agent_thread(JvmTiEnv(&jvmti.env), JniEnv(jni.env()), "oomsentry test", JVMTI_THREAD_MAX_PRIORITY,
                                  std::move(body));
    }

    FakeJni jni;
    testing::FakeThreadJvmti jvmti;
    std::optional<std::string> thread_name;
};

TEST_F(AgentThreads, RunTheBodyOnANamedThreadMarkedAsTheAgentsOwn) {
    bool marked = false;
    JNIEnv* body_jni = nullptr;
    int entered = 0;
    ASSERT_TRUE(start([&](AgentThread& thread) {
        marked = on_agent_thread();
        body_jni = thread.jni_env();
        // Copied while the body runs, because the count is back to 0 by the time start returns.
        entered = jvmti.entered;
    }));
    EXPECT_EQ(thread_name, "oomsentry test");
    EXPECT_EQ(jvmti.monitors, std::vector<std::string>{"oomsentry test"});
    EXPECT_EQ(jvmti.priority, JVMTI_THREAD_MAX_PRIORITY);
    EXPECT_TRUE(marked);
    EXPECT_EQ(body_jni, jni.env());
    EXPECT_EQ(entered, 1) << "the thread's monitor is held while the body runs";
    EXPECT_EQ(jvmti.entered, 0);
    EXPECT_FALSE(on_agent_thread()) << "the mark belongs to the agent's thread";
    EXPECT_TRUE(jni.violations.empty());
}

// Two failures at different stages: the JVM refuses to run the thread, so the monitor made for it
// must be destroyed; then the Thread object cannot be made, which must stop the start before a
// monitor exists. The monitor count stays at the 1 of the first attempt.
TEST_F(AgentThreads, AThreadThatCannotStartLeavesNothingBehind) {
    jvmti.run_result = JVMTI_ERROR_OUT_OF_MEMORY;
    bool ran = false;
    auto started = start([&](AgentThread&) { ran = true; });
    ASSERT_FALSE(started);
    EXPECT_EQ(to_string(started.error()), "JVMTI RunAgentThread failed: 110");
    EXPECT_FALSE(ran);
    EXPECT_EQ(jvmti.monitors_destroyed, 1);

    jni.fail["NewObjectA"] = {jni.add_throwable("java/lang/OutOfMemoryError", "Java heap space")};
    EXPECT_FALSE(start([&](AgentThread&) { ran = true; }));
    EXPECT_FALSE(ran);
    EXPECT_EQ(jvmti.monitors.size(), 1u) << "no monitor for a thread that has no Thread object";
    EXPECT_EQ(jni.pending, nullptr);
}

TEST_F(AgentThreads, ABodyThatThrowsEndsItsThreadQuietly) {
    // The start itself succeeded, so the result is true. An exception leaving the thread's entry
    // function would end the process, so it has to be caught there, with the monitor released on
    // the way.
    EXPECT_TRUE(start([](AgentThread&) { throw std::bad_alloc(); }));
    EXPECT_EQ(jvmti.entered, 0);
}

// The thread never returns to Java: each poll's local references must go with
// the poll, or they pile up for the thread's whole life.
TEST_F(AgentThreads, EachPollFreesTheLocalReferencesItMade) {
    std::vector<std::size_t> live_at_poll;
    std::size_t live_before = 0;
    std::size_t live_after = 0;
    ASSERT_TRUE(start([&](AgentThread& thread) {
        live_before = jni.live_locals();
        (void)thread.poll_every(steady_clock::now(), milliseconds(1), [&] {
            // Counted at the start of a poll, before this poll makes references of its own. If
            // they outlived their poll, the second count would already exceed live_before.
            live_at_poll.push_back(jni.live_locals());
            (void)thread.jni().find_class("java/lang/Object");
            (void)thread.jni().get_object_class(static_cast<jobject>(jni.class_named("java/lang/Object")));
            // The count was pushed above, so the fifth poll sees 5 < 5 and ends the loop.
            return live_at_poll.size() < 5;
        });
        live_after = jni.live_locals();
    }));
    EXPECT_EQ(live_at_poll, std::vector<std::size_t>(5, live_before));
    EXPECT_EQ(live_after, live_before);
    EXPECT_EQ(jni.frames, 0);
    EXPECT_TRUE(jni.violations.empty());
}

TEST_F(AgentThreads, PollsComeAPeriodApartUntilAWaitFails) {
    // waits_left is how many waits the fake grants before one fails. In the last case one of the 3
    // waits is spent on the interrupt, which leaves 2 polls.
    struct Case {
        std::vector<jvmtiError> results;
        int waits_left;
        int polls;
    };
    const Case cases[] = {
        // The JVM ending: the wait before the first poll fails.
        {{}, 0, 0},
        {{}, 2, 2},
        // An interrupt only cuts a wait short.
        {{JVMTI_ERROR_INTERRUPT}, 3, 2},
    };
    for (const auto& c : cases) {
        // The fake is shared by the cases, so its script and its log are set anew for each.
        jvmti.wait_results = c.results;
        jvmti.waits_left = c.waits_left;
        jvmti.waits.clear();
        int polls = 0;
        bool ended_by_poll = true;
        std::vector<steady_clock::time_point> times;
        steady_clock::time_point first;
        ASSERT_TRUE(start([&](AgentThread& thread) {
            // Lies 20 ms ahead so that a wait comes before the first poll too.
            first = steady_clock::now() + milliseconds(20);
            ended_by_poll = thread.poll_every(first, milliseconds(20), [&] {
                times.push_back(steady_clock::now());
                // No case reaches 100 polls, so the body does not ask to stop and a false from
                // poll_every means a failed wait.
                return ++polls < 100;
            });
        }));
        SCOPED_TRACE(c.waits_left);
        EXPECT_FALSE(ended_by_poll);
        EXPECT_EQ(polls, c.polls);
        // Poll 1 may not come before first + 20 ms, even after an interrupted wait. There is no
        // upper bound, so a slow machine does not fail the test.
        for (std::size_t i = 0; i < times.size(); ++i) EXPECT_GE(times[i], first + i * milliseconds(20)) << i;
        for (jlong wait : jvmti.waits) EXPECT_LE(wait, 20);
    }
}

}  // namespace
}  // namespace oomsentry::env
