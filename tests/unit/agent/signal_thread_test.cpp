/*
 * Checks how the end of a thread dump is recognised from a directory of per-thread files. find()
 * picks the signal thread by its name and the call it sleeps in; returned() then compares its
 * later state and switch count with those at the start.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "agent/signal_thread.hpp"
#include "fakes/fake_tasks.hpp"

namespace oomsentry {
namespace {


TEST(SignalThreadWait, EndsWhenTheSignalThreadHasSleptAgainOnItsOwnWait) {
    FakeTasks tasks;
    tasks.task(100, "java", "202 0x7fd900000000 0x80 0x0", 30);
    tasks.task(131, "Signal Dispatch", SIGNAL_WAIT, 2);
    tasks.task(140, "VM Thread", "running", 80);
    auto wait = SignalThreadWait::find(tasks.dir());
    ASSERT_TRUE(wait);
    // The first and last steps show the same call; only the count, 2 against 6, tells a thread not
    // yet woken from one that is back. The steps between have a higher count but another state, so
    // neither condition is enough alone.
    struct Step {
        const char* what;
        std::string syscall;
        int switches;
        bool returned;
    };
    const Step steps[] = {
        {"not woken yet", SIGNAL_WAIT, 2, false},
        {"printing", "running", 3, false},
        {"waiting for the VM thread's dump", VM_OPERATION_WAIT, 4, false},
        {"back at its wait", SIGNAL_WAIT, 6, true},
    };
    for (const auto& step : steps) {
        tasks.task(131, "Signal Dispatch", step.syscall, step.switches);
        EXPECT_EQ(wait->returned(), step.returned) << step.what;
    }
}

TEST(SignalThreadWait, NothingToWaitForWithoutASleepingSignalThread) {
    struct Case {
        const char* name;
        std::string comm;
        std::string syscall;
    };
    const Case cases[] = {
        {"no signal thread (-Xrs, another JVM)", "Signal Catcher", SIGNAL_WAIT},
        {"busy with an earlier signal", "Signal Dispatch", "running"},
        {"stopped outside a call", "Signal Dispatch", "-1 0x7fd8f88eaa40 0x7fd925193b36"},
    };
    for (const auto& c : cases) {
        FakeTasks tasks;
        tasks.task(100, "java", "202 0x7fd900000000 0x80 0x0", 30);
        tasks.task(131, c.comm, c.syscall, 2);
        EXPECT_FALSE(SignalThreadWait::find(tasks.dir())) << c.name;
    }
    // A directory that cannot be read gives no wait either, rather than an error.
    EXPECT_FALSE(SignalThreadWait::find("/nonexistent/task"));
}

// The real thing: this test process has no JVM, but its own threads' files
// read as the parser expects.
TEST(SignalThreadWait, ReadsTheKernelsOwnFiles) {
    std::ifstream status("/proc/self/status");
    std::string text((std::istreambuf_iterator<char>(status)), std::istreambuf_iterator<char>());
    EXPECT_TRUE(voluntary_switches(text));
    EXPECT_FALSE(sleeping_call("running\n"));
    // Of the line only the call's number and its first argument are kept.
    EXPECT_EQ(sleeping_call(SIGNAL_WAIT + "\n"), "202 0x7fd91c002600");
}

}  // namespace
}  // namespace oomsentry
