// Actions that never finish: a memory report waiting for a monitor that
// another thread holds forever, reports written into a pipe that nobody reads,
// the same under thread exhaustion and as PID 1. The watchdog ends the JVM
// within the deadline plus the kill pause all the same, with one kill sequence.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>

#include "robustness_support.hpp"

namespace oomsentry::jvmtest {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto kill_pause = 5s;
// Start-up, the thread dump and a loaded machine; a hang shows as the run's timeout.
constexpr auto slack = 25s;

std::string actions_overdue(int seconds) {
    return "ERROR: actions did not finish within " + std::to_string(seconds) + " s\n";
}

struct TimedOutcome {
    Outcome outcome;
    Clock::duration took;
};

TimedOutcome timed_run(const Command& command) {
    auto start = Clock::now();
    Outcome outcome = run(command);
    return {std::move(outcome), Clock::now() - start};
}

// A one-page pipe whose read end only the test holds, and never reads: the
// JVM's writes into it block once it is full. The write end stays open across exec.
class StalledPipe {
public:
    explicit StalledPipe(bool full) {
        int ends[2];
        if (pipe(ends) != 0) throw std::runtime_error("pipe failed");
        read_end_ = ends[0];
        write_end_ = ends[1];
        fcntl(read_end_, F_SETFD, FD_CLOEXEC);
        if (fcntl(write_end_, F_SETPIPE_SZ, 4096) < 0) throw std::runtime_error("F_SETPIPE_SZ failed");
        // /bin/sh redirects only single-digit descriptors.
        if (write_end_ > 9) throw std::runtime_error("pipe got descriptor " + std::to_string(write_end_));
        if (full) fill();
    }
    ~StalledPipe() {
        close(read_end_);
        close(write_end_);
    }
    StalledPipe(const StalledPipe&) = delete;
    StalledPipe& operator=(const StalledPipe&) = delete;
    // "N>&fd fd>&-"
    std::string redirect(int fd) const {
        return std::to_string(fd) + ">&" + std::to_string(write_end_) + " " + std::to_string(write_end_) + ">&-";
    }

private:
    // Through an open file of its own, so that the JVM's stays blocking.
    void fill() {
        int filler = open(("/proc/self/fd/" + std::to_string(write_end_)).c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (filler < 0) throw std::runtime_error("cannot reopen the pipe");
        std::string block(4096, 'x');
        while (write(filler, block.data(), block.size()) > 0) {
        }
        close(filler);
    }
    int read_end_ = -1;
    int write_end_ = -1;
};

// The holder of the management lock, in the thread dump, with the monitor it holds.
void expect_the_holder_in_the_thread_dump(const std::string& out) {
    EXPECT_TRUE(appear_in_order(out, {thread_dump, "\"management-lock-holder\" ",
                                      "\t- locked <"}))
        << out;
    EXPECT_NE(out.find("(a java.lang.Class for sun.management.ManagementFactoryHelper)"), std::string::npos) << out;
}

// Ended by the watchdog at the deadline, or (should the report have found its
// bean without the lock) by the actions; either way one kill sequence.
void expect_ended_after_the_held_monitor(const TimedOutcome& timed, int deadline) {
    const Outcome& run = timed.outcome;
    EXPECT_FALSE(run.timed_out) << run.err;
    EXPECT_TRUE(appear_in_order(run.err, {heap_event, count_line(1, 0), kill_line, kill_line})) << run.err;
    EXPECT_EQ(count_of(run.err, kill_line), 2u) << run.err;
    EXPECT_LT(timed.took, std::chrono::seconds(deadline) + kill_pause + slack);
    if (run.out.find("   Heap memory: init ") == std::string::npos) {
        EXPECT_TRUE(appear_in_order(run.err, {count_line(1, 0), actions_overdue(deadline), kill_line})) << run.err;
        EXPECT_GE(timed.took, std::chrono::seconds(deadline) + kill_pause);
    }
    expect_the_holder_in_the_thread_dump(run.out);
}

TEST(Watchdog, EndsAJvmWhoseMemoryReportWaitsForAMonitorHeldForever) {
    TempDir work;
    JavaLaunch launch{.agent_options = "deadline=10",
                      .jvm_flags = {"-XX:+UseSerialGC", "-Xmx64m", "-Xcheck:jni"},
                      .main_class = "HeldManagementLock"};
    Command command{.argv = java_argv(launch), .cwd = work.path(), .timeout = killing_run_timeout};
    TimedOutcome timed = timed_run(command);

    EXPECT_TRUE(timed.outcome.killed_by(SIGKILL)) << "status " << timed.outcome.status << "\n" << timed.outcome.err;
    expect_ended_after_the_held_monitor(timed, 10);
    EXPECT_EQ(jni_check_warnings(timed.outcome), std::vector<std::string>{});
    EXPECT_EQ(crash_logs(work.path()), std::vector<std::string>{});
}

TEST(Watchdog, EndsTheSameJvmAsPid1WithStatus137) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to create a PID namespace";
    const std::vector<std::string> own_pid_namespace = {"/usr/bin/unshare", "--pid", "--fork", "--mount-proc"};
    Command probe{.argv = own_pid_namespace, .timeout = 30s};
    probe.argv.push_back("/bin/true");
    if (Outcome probed = run(probe); probed.exit_code() != 0)
        GTEST_SKIP() << "cannot create a PID namespace here: " << probed.err;

    TempDir work;
    Command command{.argv = own_pid_namespace, .cwd = work.path(), .timeout = killing_run_timeout};
    std::vector<std::string> java = java_argv({.agent_options = "deadline=10",
                                               .jvm_flags = {"-XX:+UseSerialGC", "-Xmx64m"},
                                               .main_class = "HeldManagementLock"});
    command.argv.insert(command.argv.end(), java.begin(), java.end());
    TimedOutcome timed = timed_run(command);

    EXPECT_TRUE(appear_in_order(timed.outcome.out, {"pid 1\n"})) << timed.outcome.out;
    // unshare passes on the exit code of its child; 137 is the agent's own _exit.
    EXPECT_EQ(timed.outcome.exit_code(), 137) << "status " << timed.outcome.status << "\n" << timed.outcome.err;
    expect_ended_after_the_held_monitor(timed, 10);
    EXPECT_EQ(crash_logs(work.path()), std::vector<std::string>{});
}

struct StalledCase {
    const char* name;
    int stalled_fd;              // the standard stream that is a stalled pipe
    bool full_from_the_start;    // no line at all gets through
    std::string agent_options;
    std::string main_class;
    std::vector<std::string> jvm_flags;
    std::optional<unsigned> process_limit;  // run unprivileged with this RLIMIT_NPROC
    std::string event;
    int deadline;
};

void PrintTo(const StalledCase& c, std::ostream* os) { *os << c.name; }

class StalledStream : public testing::TestWithParam<StalledCase> {};

TEST_P(StalledStream, StillEndsTheJvmWithinTheDeadlineAndThePause) {
    const StalledCase& c = GetParam();
    if (c.process_limit && geteuid() != 0) GTEST_SKIP() << "needs root to switch to an unprivileged user";
    std::optional<UnprivilegedInstallation> sandbox;
    TempDir plain;
    std::string work = plain.path();
    if (c.process_limit) {
        sandbox.emplace();
        work = sandbox->writable_dir("work");
    }
    StalledPipe pipe(c.full_from_the_start);
    JavaLaunch launch{.agent_options = c.agent_options, .jvm_flags = c.jvm_flags, .main_class = c.main_class};
    Command command = sandbox ? through_shell(java_argv(launch, sandbox->installation()), pipe.redirect(c.stalled_fd))
                              : through_shell(java_argv(launch), pipe.redirect(c.stalled_fd));
    command.cwd = work;
    if (sandbox) command.as = sandbox->identity(c.process_limit);
    TimedOutcome timed = timed_run(command);
    const Outcome& run = timed.outcome;

    EXPECT_FALSE(run.timed_out) << run.err;
    EXPECT_TRUE(run.killed_by(SIGKILL)) << "status " << run.status << "\n" << run.err;
    EXPECT_GE(timed.took, std::chrono::seconds(c.deadline) + kill_pause);
    EXPECT_LT(timed.took, std::chrono::seconds(c.deadline) + kill_pause + slack);
    EXPECT_EQ(crash_logs(work), std::vector<std::string>{});
    if (c.stalled_fd == STDOUT_FILENO) {
        // The report is what hangs; standard error tells the rest.
        EXPECT_TRUE(appear_in_order(run.err, {c.event, count_line(1, 0), actions_overdue(c.deadline), kill_line,
                                              kill_line}))
            << run.err;
        EXPECT_EQ(count_of(run.err, kill_line), 2u) << run.err;
    } else {
        // Not even the event line gets out: the watchdog's own lines are
        // dropped, and the thread dump on standard output shows the kill came.
        EXPECT_EQ(run.out.find(memory_report_header), std::string::npos) << run.out;
        EXPECT_NE(run.out.find(jvm_posted_event), std::string::npos) << run.out;
        EXPECT_TRUE(appear_in_order(run.out, {thread_dump})) << run.out;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Pipes, StalledStream,
    testing::Values(StalledCase{"StdoutFilledByTheHistogram", STDOUT_FILENO, false, "printHeapHistogram=1,deadline=5",
                                "RobustPidOom", {"-XX:+UseSerialGC", "-Xmx64m"}, std::nullopt, heap_event, 5},
                    StalledCase{"StderrFullBeforeTheEvent", STDERR_FILENO, true, "deadline=5", "RobustPidOom",
                                {"-XX:+UseSerialGC", "-Xmx64m"}, std::nullopt, heap_event, 5},
                    // No thread can be started when the histogram hangs.
                    StalledCase{"StdoutFilledUnderThreadExhaustion", STDOUT_FILENO, false,
                                "printHeapHistogram=1,deadline=5", "ThreadExhaustion",
                                {"-XX:+UseSerialGC", "-Xmx32m"}, 100, thread_event, 5}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Watchdog, StaysOutOfTheWayOfActionsThatFinishBeforeTheDeadline) {
    // The deadline passes during the kill pauses: the sequence, once started
    // by the actions, is theirs.
    TempDir work;
    JavaRun java{.main_class = "RobustPidOom",
                 .agent_options = "printHeapHistogram=1,deadline=4",
                 .jvm_flags = {"-XX:+UseSerialGC", "-Xmx64m"},
                 .cwd = work.path(),
                 .timeout = killing_run_timeout};
    Outcome run = run_java(java);
    expect_killed_after_one_event(run, heap_event);
    EXPECT_EQ(run.err.find("ERROR"), std::string::npos) << run.err;
    EXPECT_TRUE(appear_in_order(run.out, {histogram_header, memory_report_header, thread_dump}));
}

}  // namespace
}  // namespace oomsentry::jvmtest
