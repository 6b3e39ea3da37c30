#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "agent/watchdog.hpp"
#include "fakes/fake_process.hpp"
#include "fakes/recording_output.hpp"

namespace oomsentry {
namespace {

using namespace std::chrono_literals;
using Phase = Watchdog::Phase;
const std::string kill_line = "\noomsentry killing current process\n";

std::size_t threads_of_this_process() {
    std::size_t n = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
        (void)entry;
        ++n;
    }
    return n;
}

// The joined thread's entry can outlive pthread_join for a moment: join
// returns once the thread has cleared its id, which comes before the kernel
// (or qemu-user, which emulates that step well before its thread ends)
// removes the thread. So the count is given a second to settle.
std::size_t settled_threads_of_this_process(std::size_t expected) {
    std::size_t n = threads_of_this_process();
    for (int i = 0; i < 1000 && n != expected; ++i) {
        std::this_thread::sleep_for(1ms);
        n = threads_of_this_process();
    }
    return n;
}

// A watchdog whose kill sequence acts on a recorder.
struct Watched {
    explicit Watched(std::uint64_t deadline_seconds) : sequence(err, process) {
        auto started = Watchdog::start(deadline_seconds, sequence, err);
        if (!started) throw std::runtime_error(to_string(started.error()));
        watchdog = std::move(*started);
    }
    testing::RecordingOutput err;
    testing::FakeProcess process;
    KillSequence sequence;
    std::unique_ptr<Watchdog> watchdog;
};

struct ExpiryCase {
    Phase phase;
    const char* line;
};

void PrintTo(const ExpiryCase& c, std::ostream* os) {
    *os << (c.phase == Phase::Event ? "Event" : c.phase == Phase::Actions ? "Actions" : "Exiting");
}

class WatchdogExpiry : public ::testing::TestWithParam<ExpiryCase> {};

TEST_P(WatchdogExpiry, WritesItsLineThenRunsTheWholeKillSequenceAfterTheDeadline) {
    Watched w(1);
    std::size_t threads_before = threads_of_this_process();
    auto armed = std::chrono::steady_clock::now();
    w.watchdog->arm(GetParam().phase);
    ASSERT_TRUE(w.process.wait_for("exit 137")) << ::testing::PrintToString(w.process.calls());
    auto elapsed = std::chrono::steady_clock::now() - armed;
    EXPECT_GE(elapsed, 1s);
    EXPECT_EQ(w.process.calls(), testing::one_kill_sequence);
    EXPECT_EQ(w.err.lines, (std::vector<std::string>{GetParam().line, kill_line, kill_line}));
    // Its line is an error for the termination log.
    EXPECT_EQ(w.err.facts, (std::vector<std::pair<Fact, std::string>>{{Fact::error, GetParam().line}}));
    // Nothing is started when the deadline comes: the thread was there before.
    EXPECT_EQ(threads_of_this_process(), threads_before);
}

INSTANTIATE_TEST_SUITE_P(Phases, WatchdogExpiry,
                         ::testing::Values(ExpiryCase{Phase::Actions, "ERROR: actions did not finish within 1 s\n"},
                                           ExpiryCase{Phase::Event, "ERROR: the event was not handled within 1 s\n"}));

// A JVM that ran out of memory once it had begun to exit gets the exit bound
// (here the deadline, shorter than it) to finish; a hung exit is ended with
// its own line. Later exhaustions leave the bound as the first set it, and
// an event's watch already under way keeps its own.
TEST(Watchdog, AnExhaustionWhileExitingIsBoundedByTheFirst) {
    struct Case {
        const char* what;
        std::function<void(Watchdog&)> arm;
        const char* line;
    };
    const Case cases[] = {
        {"once", [](Watchdog& w) { w.arm_for_exit(); },
         "ERROR: the JVM ran out of memory while exiting and had not exited 1 s later\n"},
        {"again and again",
         [](Watchdog& w) {
             for (int i = 0; i < 100; ++i) w.arm_for_exit();
         },
         "ERROR: the JVM ran out of memory while exiting and had not exited 1 s later\n"},
        {"while the actions run",
         [](Watchdog& w) {
             w.arm(Phase::Actions);
             w.arm_for_exit();
         },
         "ERROR: actions did not finish within 1 s\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Watched w(1);
        auto armed = std::chrono::steady_clock::now();
        c.arm(*w.watchdog);
        ASSERT_TRUE(w.process.wait_for("exit 137")) << ::testing::PrintToString(w.process.calls());
        EXPECT_GE(std::chrono::steady_clock::now() - armed, 1s);
        EXPECT_EQ(w.process.calls(), testing::one_kill_sequence);
        EXPECT_EQ(w.err.lines, (std::vector<std::string>{c.line, kill_line, kill_line}));
    }
}

TEST(Watchdog, DisarmedInTimeDoesNothing) {
    Watched w(1);
    w.watchdog->arm(Phase::Event);
    w.watchdog->arm(Phase::Actions);
    w.watchdog->disarm();
    EXPECT_FALSE(w.process.wait_for("signal 3", 3s));
    EXPECT_TRUE(w.err.lines.empty());
}

TEST(Watchdog, StaysQuietWhenTheActionsReachedTheKillSequenceFirst) {
    Watched w(1);
    w.watchdog->arm(Phase::Actions);
    w.sequence.step(SIGQUIT);
    w.sequence.step(SIGKILL);
    // Still armed: the actions never return from the kill sequence. The
    // watchdog waits out a pause and finds both signals sent.
    ASSERT_TRUE(w.process.wait_for("wait for end"));
    EXPECT_EQ(w.err.lines, (std::vector<std::string>{kill_line, kill_line}));
}

TEST(Watchdog, ArmingAgainStartsTheDeadlineAfresh) {
    Watched w(3);
    auto first = std::chrono::steady_clock::now();
    w.watchdog->arm(Phase::Event);
    std::this_thread::sleep_for(1s);
    w.watchdog->arm(Phase::Actions);
    ASSERT_TRUE(w.process.wait_for("exit 137"));
    EXPECT_GE(std::chrono::steady_clock::now() - first, 4s);
    ASSERT_FALSE(w.err.lines.empty());
    EXPECT_EQ(w.err.lines[0], "ERROR: actions did not finish within 3 s\n");
}

TEST(Watchdog, RunsTheKillSequenceWhenItsLineCannotBeWritten) {
    Watched w(1);
    w.err.fail_from(0, EAGAIN);
    w.watchdog->arm(Phase::Actions);
    ASSERT_TRUE(w.process.wait_for("exit 137"));
    EXPECT_EQ(w.process.calls(), testing::one_kill_sequence);
}

TEST(Watchdog, AHugeDeadlineDoesNotExpire) {
    Watched w(18446744073709551615u);
    w.watchdog->arm(Phase::Actions);
    EXPECT_FALSE(w.process.wait_for("signal 3", 2s));
    w.watchdog->disarm();
    w.watchdog->arm(Phase::Event);
    EXPECT_FALSE(w.process.wait_for("signal 3", 1s));
}

// The status file of the thread with this name, or nothing.
std::string status_of_thread(const std::string& name) {
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(entry.path() / "comm");
        std::string line;
        std::getline(comm, line);
        if (line != name) continue;
        std::ifstream status(entry.path() / "status");
        return std::string(std::istreambuf_iterator<char>(status), std::istreambuf_iterator<char>());
    }
    return "";
}

TEST(Watchdog, ItsThreadBlocksTheSignalsMeantForTheJvm) {
    Watched w(1);
    std::string status = status_of_thread("oomsentry-wd");
    size_t at = status.find("SigBlk:\t");
    ASSERT_NE(at, std::string::npos) << status;
    unsigned long long blocked = std::stoull(status.substr(at + 8, 16), nullptr, 16);
    for (int signal : {SIGQUIT, SIGTERM, SIGINT, SIGHUP, SIGPIPE, SIGUSR2, SIGCHLD})
        EXPECT_NE(blocked & (1ull << (signal - 1)), 0u) << "signal " << signal << " in " << std::hex << blocked;
}

TEST(Watchdog, IsOneSleepingThreadThatStopsWithIt) {
    std::size_t before = threads_of_this_process();
    {
        Watched w(1);
        EXPECT_EQ(threads_of_this_process(), before + 1);
    }
    EXPECT_EQ(settled_threads_of_this_process(before), before);
}

}  // namespace
}  // namespace oomsentry
