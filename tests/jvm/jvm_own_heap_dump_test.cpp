// -XX:+HeapDumpOnOutOfMemoryError with the agent: the JVM dumps on the thread
// that ran out first, while another thread's event may already be with the
// agent. JDK 25 writes that dump in parallel pieces and merges them at the
// end; the kill must wait for all of it.

#include <gtest/gtest.h>
#include <unistd.h>

#include "hprof_walker.hpp"
#include "robustness_support.hpp"

namespace oomsentry::jvmtest {
namespace {

const std::string jdk25_java = "/usr/lib/jvm/temurin-25-jdk-amd64/bin/java";

// The wait itself, without the JVM's timing: the program holds a file named
// as a heap dump open for three seconds while it runs out of heap at once.
TEST(JvmOwnHeapDump, TheKillWaitsUntilTheDumpFileIsClosed) {
    TempDir work;
    Outcome run = run_java({.main_class = "HeldHeapDumpFileOom",
                            .agent_options = "printMemoryUsage=0",
                            .jvm_flags = {"-XX:+UseSerialGC", "-Xmx32m"},
                            .cwd = work.path(),
                            .timeout = killing_run_timeout});

    expect_killed_after_one_event(run, heap_event);
    EXPECT_TRUE(appear_in_order(run.err, {heap_event, count_line(1, 0),
                                          "\nWaiting for the heap dump the JVM is writing to finish.\n", kill_line,
                                          kill_line}));
    EXPECT_TRUE(appear_in_order(run.out, {"allocating\n", "dump file closed\n", thread_dump}));
}

// A gigabyte of small arrays takes the JVM five seconds and more to dump here,
// longer than the pause between the kills; the agent's own actions are off, so
// nothing else holds the kill back. Whether the agent's event comes while the
// JVM still writes (then it waits) or after, the dump must be whole.
TEST(JvmOwnHeapDump, IsCompleteWhenTheAgentEndsTheJvmWithManyThreadsRunningOut) {
    if (access(jdk25_java.c_str(), X_OK) != 0) GTEST_SKIP() << "JDK 25 absent: no " << jdk25_java;
    TempDir work;
    std::string dump = work.path() + "/jvm.hprof";
    JavaLaunch launch{.java = jdk25_java,
                      .agent_options = "printMemoryUsage=0",
                      .jvm_flags = {"-Xmx1g", "-XX:+HeapDumpOnOutOfMemoryError", "-XX:HeapDumpPath=" + dump},
                      .main_class = "ParallelSmallObjectsOom"};
    Outcome run = oomsentry::jvmtest::run(
        Command{.argv = java_argv(launch), .cwd = work.path(), .timeout = std::chrono::seconds(150)});

    EXPECT_FALSE(run.timed_out) << run.err;
    EXPECT_TRUE(run.killed_by(SIGKILL)) << "status " << run.status << "\n" << run.err;
    EXPECT_TRUE(appear_in_order(run.err, {heap_event, count_line(1, 0), kill_line, kill_line}));
    EXPECT_EQ(files_in(work.path()), std::vector<std::string>{"jvm.hprof"}) << "no piece left unmerged";
    std::ifstream in(dump, std::ios::binary);
    HprofWalk walk = walk_hprof(in);
    EXPECT_TRUE(walk.complete) << dump << ": " << walk.problem;
    EXPECT_TRUE(appear_in_order(run.out, {"Dumping heap to " + dump + " ...\n", "Heap dump file created [",
                                          thread_dump}));
}

}  // namespace
}  // namespace oomsentry::jvmtest
