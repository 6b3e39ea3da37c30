// The notice the kill sequence gives before its first signal (the termination
// log's moment): once, by whichever runner owns the sequence.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "agent/kill_sequence.hpp"
#include "fakes/fake_process.hpp"
#include "fakes/recording_output.hpp"

namespace oomsentry {
namespace {

using Runner = KillSequence::Runner;

class CountingNotice final : public KillNotice {
public:
    explicit CountingNotice(testing::FakeProcess& process) : process_(process) {}
    // Looks at what the process has recorded so far, so the count tells whether any signal went
    // out before the notice.
    void before_kill() override {
        signals_before = 0;
        for (const auto& call : process_.calls()) signals_before += call.starts_with("signal") ? 1 : 0;
        ++count;
    }
    std::atomic<int> count{0};
    // Starts at a value that no run produces, so a notice that was not given cannot pass for one
    // given before any signal.
    std::size_t signals_before = 99;

private:
    testing::FakeProcess& process_;
};

TEST(KillNotice, IsGivenOnceBeforeTheFirstSignalWhoeverRunsTheSequence) {
    // Many rounds, because which thread gets the sequence first varies from run to run.
    for (int round = 0; round < 100; ++round) {
        testing::RecordingOutput err;
        testing::FakeProcess process;
        KillSequence sequence(err, process);
        CountingNotice notice(process);
        sequence.notify(&notice);
        std::thread watchdog([&] { sequence.run(Runner::Watchdog); });
        sequence.run(Runner::Actions);
        // Both runners must be done before the checks: signals_before is not atomic, and the join
        // makes a write by the other thread visible here.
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
    // The later call replaces the earlier one, so null takes the notice away again; the sequence
    // itself must run unchanged.
    sequence.notify(nullptr);
    sequence.run(Runner::Actions);
    EXPECT_EQ(notice.count, 0);
    EXPECT_EQ(process.calls(), testing::one_kill_sequence);
}

}  // namespace
}  // namespace oomsentry
