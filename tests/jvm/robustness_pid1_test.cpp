// The JVM as PID 1 of its PID namespace, as a container's entrypoint: the
// kernel ignores the SIGKILL it sends itself, so the agent ends the process
// with status 137 after the pause, and the evidence is there as usual.

#include <gtest/gtest.h>
#include <unistd.h>

#include "robustness_support.hpp"

namespace oomsentry::jvmtest {
namespace {

const std::vector<std::string> own_pid_namespace = {"/usr/bin/unshare", "--pid", "--fork", "--mount-proc"};

TEST(PidOne, EndsWithStatus137AfterTheIgnoredSigkillAndLeavesItsEvidence) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to create a PID namespace";
    Command probe{.argv = own_pid_namespace, .timeout = std::chrono::seconds(30)};
    probe.argv.push_back("/bin/true");
    if (Outcome probed = run(probe); probed.exit_code() != 0)
        GTEST_SKIP() << "cannot create a PID namespace here: " << probed.err;

    TempDir work;
    std::string dumps = work.path() + "/dumps";
    Command command{.argv = own_pid_namespace, .cwd = work.path(), .timeout = killing_run_timeout};
    std::vector<std::string> java = java_argv({.agent_options = every_option(dumps + "/heap.hprof"),
                                               .jvm_flags = {"-XX:+UseSerialGC", "-Xmx64m"},
                                               .main_class = "RobustPidOom"});
    command.argv.insert(command.argv.end(), java.begin(), java.end());
    Outcome run = oomsentry::jvmtest::run(command);

    EXPECT_TRUE(appear_in_order(run.out, {"pid 1\n"})) << run.out;
    // unshare exits with the code of a child that exited; for one killed by a
    // signal it re-raises the signal (or, for SIGKILL, exits with 1), so 137
    // here is the agent's own exit.
    EXPECT_EQ(run.exit_code(), 137) << "status " << run.status << "\n" << run.err;
    EXPECT_TRUE(appear_in_order(run.err, {heap_event, count_line(1, 0), kill_line, kill_line}));
    EXPECT_EQ(count_of(run.err, kill_line), 2u) << run.err;
    expect_all_evidence_once(run, dumps);
    EXPECT_EQ(crash_logs(work.path()), std::vector<std::string>{});
}

}  // namespace
}  // namespace oomsentry::jvmtest
