// A JVM that runs out of heap once it has begun to exit (here in a shutdown
// hook, after System.exit(3)) ends with its own status: the agent neither
// reports nor kills it. One whose exit then hangs is ended all the same.

#include <gtest/gtest.h>

#include <filesystem>

#include "agent_lines.hpp"
#include "jvm_runner.hpp"
#include "robustness_support.hpp"

namespace oomsentry::jvmtest {
namespace {

class ExhaustedWhileExiting : public testing::TestWithParam<const char*> {};

TEST_P(ExhaustedWhileExiting, EndsWithTheExitsOwnStatusUntouched) {
    TempDir work;
    const std::string dumps = work.path() + "/dumps";
    Outcome run = run_java(JavaRun{.main_class = "ExhaustedWhileExiting",
                                   .agent_options = every_option(dumps + "/heap.hprof"),
                                   .jvm_flags = {std::string("-XX:+Use") + GetParam() + "GC", "-Xmx32m", "-Xcheck:jni"},
                                   .cwd = work.path(),
                                   .timeout = killing_run_timeout});

    EXPECT_FALSE(run.timed_out) << run.err;
    EXPECT_EQ(run.exit_code(), 3) << "status " << run.status << "\n" << run.out << run.err;
    // The JVM did run out of heap in the hook, and posted the event.
    EXPECT_TRUE(appear_in_order(run.out, {"exiting\n", "the hook ran out of heap after "})) << run.out;
    EXPECT_NE(run.out.find(jvm_posted_event), std::string::npos) << run.out;
    EXPECT_EQ(run.err.find(any_event), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find(kill_line), std::string::npos) << run.err;
    EXPECT_EQ(run.out.find(histogram_header), std::string::npos) << run.out;
    EXPECT_FALSE(std::filesystem::exists(dumps)) << dumps;
    EXPECT_TRUE(jni_check_warnings(run).empty()) << run.out;
}

INSTANTIATE_TEST_SUITE_P(Collectors, ExhaustedWhileExiting, testing::Values("Serial", "G1", "Shenandoah"),
                         [](const testing::TestParamInfo<const char*>& info) { return std::string(info.param); });

// A graceful shutdown that waits for a request loop which, draining, keeps
// running out of heap: the JVM would never end. The exit bound runs from the
// first exhaustion after the exit began; then the watchdog's line and the kill
// sequence, with its thread dump.
class HungWhileExiting : public testing::TestWithParam<const char*> {};

TEST_P(HungWhileExiting, IsEndedOnceTheExitBoundHasPassed) {
    TempDir work;
    Outcome run = run_java(JavaRun{.main_class = "HungExit",
                                   .agent_options = "deadline=5," + every_option(work.path() + "/heap.hprof"),
                                   .jvm_flags = {std::string("-XX:+Use") + GetParam() + "GC", "-Xmx32m"},
                                   .cwd = work.path(),
                                   .timeout = killing_run_timeout});

    EXPECT_FALSE(run.timed_out) << run.err;
    EXPECT_TRUE(run.killed_by(SIGKILL)) << "status " << run.status << "\n" << run.err;
    EXPECT_TRUE(appear_in_order(run.err, {"ERROR: the JVM ran out of memory while exiting and had not exited 5 s later\n",
                                          kill_line, kill_line}))
        << run.err;
    // No event of its own: the exit was under way.
    EXPECT_EQ(run.err.find(any_event), std::string::npos) << run.err;
    EXPECT_TRUE(appear_in_order(run.out, {"exiting\n", thread_dump})) << run.out;
    EXPECT_NE(run.out.find(jvm_posted_event), std::string::npos) << run.out;
}

INSTANTIATE_TEST_SUITE_P(Collectors, HungWhileExiting, testing::Values("Serial", "G1", "Shenandoah"),
                         [](const testing::TestParamInfo<const char*>& info) { return std::string(info.param); });

}  // namespace
}  // namespace oomsentry::jvmtest
