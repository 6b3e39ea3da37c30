#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <thread>

#include "agent/kill.hpp"
#include "agent/kill_sequence.hpp"
#include "fakes/fake_process.hpp"
#include "fakes/recording_output.hpp"

namespace oomsentry {
namespace {

using Runner = KillSequence::Runner;
const std::string kill_line = "\noomsentry killing current process\n";

TEST(KillSequence, TheKillActionsRunItStepByStepAndEndThePid1ProcessAfterThePause) {
    testing::RecordingOutput err;
    testing::FakeProcess process;
    KillSequence sequence(err, process);
    Kill quit(SIGQUIT, sequence);
    Kill kill(SIGKILL, sequence);
    EXPECT_TRUE(quit.on_oom(nullptr, 3));
    EXPECT_EQ(process.calls(), (std::vector<std::string>{"signal 3", "pause 5"}));
    EXPECT_TRUE(kill.on_oom(nullptr, 3));
    EXPECT_EQ(process.calls(), testing::one_kill_sequence);
    EXPECT_EQ(err.lines, (std::vector<std::string>{kill_line, kill_line}));
}

// Near the container's limit the kernel may not wait: SIGQUIT's pause ends
// with the thread dump there; every other event keeps the whole pause.
TEST(KillSequence, OnlyTheContainersEventPausesUntilTheThreadDump) {
    struct Case {
        jint flags;
        std::string quit;
    };
    const Case cases[] = {
        {CONTAINER_MEMORY, "signal 3 until the thread dump, at most 5"},
        {JAVA_HEAP, "signal 3"},
        {THREADS, "signal 3"},
        {0, "signal 3"},
    };
    for (const auto& c : cases) {
        testing::RecordingOutput err;
        testing::FakeProcess process;
        KillSequence sequence(err, process);
        Kill quit(SIGQUIT, sequence);
        Kill kill(SIGKILL, sequence);
        EXPECT_TRUE(quit.on_oom(nullptr, c.flags));
        EXPECT_TRUE(kill.on_oom(nullptr, c.flags));
        std::vector<std::string> expected{c.quit, "pause 5", "signal 9", "pause 5", "exit 137"};
        if (c.flags == CONTAINER_MEMORY) expected.erase(expected.begin() + 1);
        EXPECT_EQ(process.calls(), expected) << c.flags;
    }
}

TEST(KillSequence, TheRunnerThatComesSecondWaitsForTheEndAndSignalsNothing) {
    for (Runner first : {Runner::Actions, Runner::Watchdog}) {
        Runner second = first == Runner::Actions ? Runner::Watchdog : Runner::Actions;
        testing::RecordingOutput err;
        testing::FakeProcess process;
        KillSequence sequence(err, process);
        ASSERT_TRUE(sequence.claim(first));
        EXPECT_TRUE(sequence.claim(first)) << "the owner keeps it";
        EXPECT_FALSE(sequence.claim(second));
        sequence.run(second);
        EXPECT_EQ(process.calls(), (std::vector<std::string>{"wait for end", "wait for end"}));
        EXPECT_TRUE(err.lines.empty());
        sequence.run(first);
        EXPECT_EQ(err.lines.size(), 2u);
    }
}

TEST(KillSequence, ActionsAndWatchdogArrivingTogetherGiveOneSequence) {
    for (int round = 0; round < 200; ++round) {
        testing::RecordingOutput err;
        testing::FakeProcess process;
        KillSequence sequence(err, process);
        std::thread watchdog([&] { sequence.run(Runner::Watchdog); });
        sequence.run(Runner::Actions);
        watchdog.join();
        std::vector<std::string> signals;
        for (const auto& call : process.calls())
            if (call.starts_with("signal") || call.starts_with("exit")) signals.push_back(call);
        ASSERT_EQ(signals, (std::vector<std::string>{"signal 3", "signal 9", "exit 137"})) << "round " << round;
        ASSERT_EQ(err.lines.size(), 2u);
    }
}

TEST(KillSequence, SignalsEvenWhenItsLinesCannotBeWritten) {
    testing::RecordingOutput err;
    err.fail_from(0, EAGAIN);
    testing::FakeProcess process;
    KillSequence sequence(err, process);
    sequence.run(Runner::Actions);
    EXPECT_EQ(process.calls(), testing::one_kill_sequence);
}

// The notice the kill sequence gives before its first signal (the termination
// log's moment): once, by whichever runner owns the sequence.

class CountingNotice final : public KillNotice {
public:
    explicit CountingNotice(testing::FakeProcess& process) : process_(process) {}
    void before_kill() override {
        signals_before = 0;
        for (const auto& call : process_.calls()) signals_before += call.starts_with("signal") ? 1 : 0;
        ++count;
    }
    std::atomic<int> count{0};
    std::size_t signals_before = 99;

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
        std::thread watchdog([&] { sequence.run(Runner::Watchdog); });
        sequence.run(Runner::Actions);
        watchdog.join();
        ASSERT_EQ(notice.count, 1) << "round " << round;
        ASSERT_EQ(notice.signals_before, 0u) << "round " << round;
    }
}

TEST(KillNotice, NoneGivenIsNoneCalled) {
    testing::RecordingOutput err;
    testing::FakeProcess process;
    KillSequence sequence(err, process);
    CountingNotice notice(process);
    sequence.notify(&notice);
    sequence.notify(nullptr);
    sequence.run(Runner::Actions);
    EXPECT_EQ(notice.count, 0);
    EXPECT_EQ(process.calls(), testing::one_kill_sequence);
}

}  // namespace
}  // namespace oomsentry
