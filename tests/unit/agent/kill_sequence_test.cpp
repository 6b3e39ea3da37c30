/*
 * Drives one kill sequence from two sides, the agent's kill actions and a watchdog, and checks
 * that its steps run in order and that each signal is sent once. The actions call step() for
 * SIGQUIT and then SIGKILL; the watchdog calls take_over(), which runs what is left. The fake
 * process records signals, pauses and the exit as strings and returns at once, so a test can go on
 * after "exit 137" and compare the whole record. A notice, if set, is called before the first
 * signal.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <csignal>
#include <mutex>
#include <set>
#include <thread>

#include "agent/kill.hpp"
#include "agent/kill_sequence.hpp"
#include "fakes/fake_process.hpp"
#include "fakes/recording_output.hpp"
#include "fakes/events.hpp"

namespace oomsentry {
namespace {

const std::string kill_line = "\noomsentry killing current process\n";
const std::string overdue = "ERROR: actions did not finish within 3 s\n";

TEST(KillSequence, TheKillActionsRunItStepByStepAndEndThePid1ProcessAfterThePause) {
    testing::RecordingOutput err;
    testing::FakeProcess process;
    KillSequence sequence(err, process);
    Kill quit(SIGQUIT, sequence);
    Kill kill(SIGKILL, sequence);
    EXPECT_TRUE(quit.on_oom(nullptr, testing::jvm_event(3)));
    // The pause belongs to the SIGQUIT step: it is on record before the SIGKILL action has run.
    EXPECT_EQ(process.calls(), (std::vector<std::string>{"signal 3", "pause 5"}));
    EXPECT_TRUE(kill.on_oom(nullptr, testing::jvm_event(3)));
    EXPECT_EQ(process.calls(), testing::one_kill_sequence);
    EXPECT_EQ(err.lines, (std::vector<std::string>{kill_line, kill_line}));
}

// Near the container's limit the kernel may not wait: SIGQUIT's pause ends
// with the thread dump there; every other event keeps the whole pause.
TEST(KillSequence, OnlyTheContainersEventPausesUntilTheThreadDump) {
    struct Case {
        Event event;
        std::string quit;
    };
    const Case cases[] = {
        {testing::container_event(), "signal 3 until the thread dump, at most 5"},
        {testing::jvm_event(JAVA_HEAP), "signal 3"},
        {testing::jvm_event(THREADS), "signal 3"},
        {testing::jvm_event(0), "signal 3"},
    };
    for (const auto& c : cases) {
        testing::RecordingOutput err;
        testing::FakeProcess process;
        KillSequence sequence(err, process);
        Kill quit(SIGQUIT, sequence);
        Kill kill(SIGKILL, sequence);
        EXPECT_TRUE(quit.on_oom(nullptr, c.event));
        EXPECT_TRUE(kill.on_oom(nullptr, c.event));
        std::vector<std::string> expected{c.quit, "pause 5", "signal 9", "pause 5", "exit 137"};
        // The container's first entry already holds its pause, so the separate "pause 5" at index
        // 1 goes. What remains is the shortened wait, "signal 9", "pause 5", "exit 137".
        if (c.event.near_container_limit()) expected.erase(expected.begin() + 1);
        EXPECT_EQ(process.calls(), expected) << c.event.line();
    }
}

// How far the actions got before the watchdog's deadline, and what the
// watchdog then does: the rest of the sequence, its line first, nothing twice.
struct TakeOverCase {
    const char* name;
    // Signals the actions step through before the watchdog comes; an empty list lets the watchdog
    // run the sequence from its start.
    std::vector<int> actions_steps;
    // The record of both runners together, in order.
    std::vector<std::string> calls;
    std::vector<std::string> lines;
};

// GoogleTest finds this by argument-dependent lookup and shows the case's name in place of the
// struct's raw bytes.
void PrintTo(const TakeOverCase& c, std::ostream* os) { *os << c.name; }

class WatchdogTakingOver : public ::testing::TestWithParam<TakeOverCase> {};

TEST_P(WatchdogTakingOver, RunsWhatTheActionsHaveNotTaken) {
    testing::RecordingOutput err;
    testing::FakeProcess process;
    KillSequence sequence(err, process);
    // Both runners take turns on one thread here, which makes the order of the calls exact.
    for (int signal : GetParam().actions_steps) sequence.step(signal);
    sequence.take_over(err, overdue);
    EXPECT_EQ(process.calls(), GetParam().calls);
    EXPECT_EQ(err.lines, GetParam().lines);
}

// In QuitSent the first "pause 5" is the step's own and the second is the watchdog's, giving the
// actions a last chance before it sends signal 9 itself. In BothSent the watchdog also pauses,
// finds nothing left and waits for the end; its overdue line is then not written.
INSTANTIATE_TEST_SUITE_P(
    Progress, WatchdogTakingOver,
    ::testing::Values(
        TakeOverCase{"Nothing", {}, testing::one_kill_sequence, {overdue, kill_line, kill_line}},
        // The actions' SIGKILL is due within the pause; it did not come.
        TakeOverCase{"QuitSent",
                     {SIGQUIT},
                     {"signal 3", "pause 5", "pause 5", "signal 9", "pause 5", "exit 137"},
                     {kill_line, overdue, kill_line}},
        TakeOverCase{"BothSent",
                     {SIGQUIT, SIGKILL},
                     {"signal 3", "pause 5", "signal 9", "pause 5", "exit 137", "pause 5", "wait for end"},
                     {kill_line, kill_line}}));

TEST(KillSequence, TheActionsComingAfterTheWatchdogWaitForTheEndAndSignalNothing) {
    testing::RecordingOutput err;
    testing::FakeProcess process;
    KillSequence sequence(err, process);
    sequence.take_over(err, overdue);
    sequence.step(SIGQUIT);
    sequence.step(SIGKILL);
    std::vector<std::string> expected = testing::one_kill_sequence;
    // Each late step adds one "wait for end" and neither a signal nor a kill line.
    expected.insert(expected.end(), {"wait for end", "wait for end"});
    EXPECT_EQ(process.calls(), expected);
    EXPECT_EQ(err.lines, (std::vector<std::string>{overdue, kill_line, kill_line}));
}

// A notice that never returns on the actions' thread: the watchdog's SIGKILL
// still comes, one pause after its deadline.
TEST(KillSequence, ANoticeStuckOnTheActionsThreadCannotStopTheWatchdogsKill) {
    class StuckNotice final : public KillNotice {
    public:
        void before_kill() override {
            std::unique_lock lock(mutex);
            entered = true;
            changed.notify_all();
            // The predicate guards against spurious wakeups and against a release that comes
            // before the wait begins.
            changed.wait(lock, [&] { return released; });
        }
        std::mutex mutex;
        std::condition_variable changed;
        bool entered = false;
        bool released = false;
    } notice;
    testing::RecordingOutput err;
    testing::FakeProcess process;
    KillSequence sequence(err, process);
    sequence.notify(&notice);
    std::thread actions([&] { sequence.step(SIGQUIT); });
    {
        std::unique_lock lock(notice.mutex);
        // Without this wait the watchdog could take SIGQUIT first, call the notice on the test's
        // own thread and block there with nobody left to release it.
        notice.changed.wait(lock, [&] { return notice.entered; });
    }
    sequence.take_over(err, overdue);
    // There is no "signal 3": the stuck step has taken SIGQUIT but not yet sent it, and the
    // watchdog does not send it in its place. The one kill line is the SIGKILL's. This is checked
    // before the release, since the freed step may add to the record.
    EXPECT_EQ(process.calls(), (std::vector<std::string>{"pause 5", "signal 9", "pause 5", "exit 137"}));
    EXPECT_EQ(err.lines, (std::vector<std::string>{overdue, kill_line}));
    {
        std::lock_guard lock(notice.mutex);
        notice.released = true;
    }
    notice.changed.notify_all();
    // The thread uses the locals above, so it must end before they do. The checks before this are
    // EXPECTs: an ASSERT's early return would destroy a joinable thread and end the test program.
    actions.join();
}

TEST(KillSequence, ActionsAndWatchdogArrivingTogetherSendEachSignalOnce) {
    // Many rounds give the two threads a chance to meet at different points of the sequence.
    for (int round = 0; round < 200; ++round) {
        testing::RecordingOutput err;
        testing::FakeProcess process;
        KillSequence sequence(err, process);
        std::thread watchdog([&] { sequence.take_over(err, overdue); });
        sequence.step(SIGQUIT);
        sequence.step(SIGKILL);
        watchdog.join();
        // The order comes from the real pause; the fake's takes no time.
        std::multiset<std::string> signals;
        // Pauses and waits are left out, as their number depends on who took which step. A
        // multiset keeps duplicates, so a signal sent twice would show.
        for (const auto& call : process.calls())
            if (call.starts_with("signal") || call.starts_with("exit")) signals.insert(call);
        ASSERT_EQ(signals, (std::multiset<std::string>{"signal 3", "signal 9", "exit 137"})) << "round " << round;
        // Only the kill lines are counted: the overdue line is missing when the actions finish
        // first.
        ASSERT_EQ(std::count(err.lines.begin(), err.lines.end(), kill_line), 2) << "round " << round;
    }
}

TEST(KillSequence, SignalsEvenWhenItsLinesCannotBeWritten) {
    testing::RecordingOutput err;
    // Writes fail from the first one on, yet the record below must equal that of a run whose lines
    // were written.
    err.fail_from(0, EAGAIN);
    testing::FakeProcess process;
    KillSequence sequence(err, process);
    sequence.step(SIGQUIT);
    sequence.step(SIGKILL);
    EXPECT_EQ(process.calls(), testing::one_kill_sequence);
}

// The notice the kill sequence gives before its first signal (the termination
// log's moment): once, by whichever runner takes SIGQUIT.

class CountingNotice final : public KillNotice {
public:
    explicit CountingNotice(testing::FakeProcess& process) : process_(process) {}
    void before_kill() override {
        quits_before = 0;
        // Counts the SIGQUITs already on record when the notice comes; 0 means that it came in
        // time.
        for (const auto& call : process_.calls()) quits_before += call == "signal 3" ? 1 : 0;
        ++count;
    }
    // Atomic because either runner's thread may give the notice.
    std::atomic<int> count{0};
    // Starts at a value that fails the check for 0, so a notice that never came cannot pass as an
    // early one.
    std::size_t quits_before = 99;

private:
    testing::FakeProcess& process_;
};

TEST(KillNotice, IsGivenOnceBeforeTheFirstSignalWhoeverRunsTheSequence) {
    for (int round = 0; round < 100; ++round) {
        testing::RecordingOutput err;
        testing::FakeProcess process;
        KillSequence sequence(err, process);
        CountingNotice notice(process);
        sequence.notify(&notice);
        std::thread watchdog([&] { sequence.take_over(err, "ERROR: late\n"); });
        sequence.step(SIGQUIT);
        sequence.step(SIGKILL);
        watchdog.join();
        ASSERT_EQ(notice.count, 1) << "round " << round;
        ASSERT_EQ(notice.quits_before, 0u) << "round " << round;
    }
}

TEST(KillNotice, NoneGivenIsNoneCalled) {
    testing::RecordingOutput err;
    testing::FakeProcess process;
    KillSequence sequence(err, process);
    CountingNotice notice(process);
    sequence.notify(&notice);
    // A null pointer withdraws the notice set just before, and the sequence then runs as if none
    // had been set.
    sequence.notify(nullptr);
    sequence.step(SIGQUIT);
    sequence.step(SIGKILL);
    EXPECT_EQ(notice.count, 0);
    EXPECT_EQ(process.calls(), testing::one_kill_sequence);
}

}  // namespace
}  // namespace oomsentry
