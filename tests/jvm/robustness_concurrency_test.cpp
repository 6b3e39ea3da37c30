// Events that meet: many threads exhausting the heap at once, an event raised
// by an action's own Java call while the lock is held, and events in quick
// succession below and then above the threshold. None may deadlock (every run
// has a timeout) and the evidence is written once.

#include <gtest/gtest.h>

#include "robustness_support.hpp"

namespace oomsentry::jvmtest {
namespace {

struct CollectorCase {
    const char* name;
    std::vector<std::string> flags;
};

void PrintTo(const CollectorCase& c, std::ostream* os) { *os << c.name; }

class SimultaneousExhaustion : public testing::TestWithParam<CollectorCase> {};

TEST_P(SimultaneousExhaustion, OfSixtyFourThreadsIsHandledOnceAndKills) {
    TempDir work;
    std::string dumps = work.path() + "/dumps";
    std::vector<std::string> flags = GetParam().flags;
    flags.push_back("-Xcheck:jni");
    // A name of its own for every dump, so that a second run of the actions
    // would show as a second file.
    Outcome run = run_java({.main_class = "RobustManyThreadsOom",
                            .agent_options = every_option(dumps + "/heap-%s-%f.hprof"),
                            .jvm_flags = flags,
                            .cwd = work.path(),
                            .timeout = killing_run_timeout});

    // Most threads got as far as the event; all but one wait for the lock
    // until SIGKILL ends them.
    EXPECT_GE(count_of(run.out, jvm_posted_event), 32u) << run.out;
    expect_killed_after_one_event(run, heap_event);
    expect_all_evidence_once(run, dumps);
    EXPECT_EQ(crash_logs(work.path()), std::vector<std::string>{});
    EXPECT_EQ(jni_check_warnings(run), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Collectors, SimultaneousExhaustion,
                         testing::Values(CollectorCase{"Serial", {"-XX:+UseSerialGC", "-Xmx64m"}},
                                         CollectorCase{"G1", {"-XX:+UseG1GC", "-Xmx64m"}},
                                         // After the warm-up, with the reserve to release while the
                                         // other threads still allocate.
                                         CollectorCase{"SerialWarm",
                                                       {"-XX:+UseSerialGC", "-Xmx64m", "-Drobust.wait.ms=3000"}},
                                         CollectorCase{"G1Warm", {"-XX:+UseG1GC", "-Xmx64m", "-Drobust.wait.ms=3000"}}),
                         [](const auto& info) { return std::string(info.param.name); });

// A metaspace filled without the warm-up (skipped for a heap over half full)
// has no room left for the classes that the report loads: its lookups
// exhaust the metaspace again on the event thread, which holds the lock.
// Those nested events must be passed over. The dump, the JVM's own dumper's
// over its attach listener, loads none. The GC watch is off: its own bean
// lookup would load some of those classes early.
TEST(NestedExhaustion, OnTheEventThreadIsSkippedAndTheActionFailureReported) {
    TempDir work;
    std::string dumps = work.path() + "/dumps";
    Outcome run = run_java({.main_class = "MetaspaceExhaustion",
                            .agent_options = "gcTimeLimit=0," + every_option(dumps + "/heap.hprof"),
                            .jvm_flags = {"-XX:+UseSerialGC", "-Xmx64m", "-XX:MaxMetaspaceSize=16m",
                                          "-Dmetaspace.hold.heap=true", "-Dmetaspace.cold=true",
                                          "-Dmetaspace.wait.ms=1500", "-Xcheck:jni", "-XX:+UsePerfData"},
                            .cwd = work.path(),
                            .timeout = killing_run_timeout});

    // The JVM posted more events than the agent reported: the nested ones.
    EXPECT_GT(count_of(run.out, jvm_posted_event), 1u) << run.out;
    const std::string metaspace_event = "\nResource exhaustion event.\n";
    expect_killed_after_one_event(run, metaspace_event);
    // The reason is the metaspace, or a class whose initialisation failed for it.
    // The report's heap line is Runtime's, which loads nothing, and the
    // heap's spaces are the counters'.
    const std::string no_class = "the rest of the memory report could not be read (the heap's line is Runtime's, the "
                                 "pools' are the JVM's counters at its last collection): JNI call failed: "
                                 "java/lang/management/ManagementFactory class not found: ";
    EXPECT_TRUE(appear_in_order(run.err, {metaspace_event, count_line(1, 0),
                                          "ERROR: PoolStats action failed: " + no_class, kill_line, kill_line}));
    EXPECT_EQ(run.err.find("ERROR: HeapDump"), std::string::npos) << run.err;
    EXPECT_TRUE(appear_in_order(run.out, {histogram_header, dump_written, memory_report_header,
                                          "   Heap memory: init -1, used ",
                                          "\nMemory pool usage (the JVM's counters, at its last collection):\n",
                                          "   old (old generation): init ", thread_dump}));
    EXPECT_EQ(files_in(dumps), std::vector<std::string>{"heap.hprof"});
    EXPECT_EQ(crash_logs(work.path()), std::vector<std::string>{});
    EXPECT_EQ(jni_check_warnings(run), std::vector<std::string>{});
}

TEST(RepeatedExhaustion, IsAnnouncedBelowTheThresholdAndKillsOnceItIsPassed) {
    TempDir work;
    std::string dumps = work.path() + "/dumps";
    Outcome run = run_java({.main_class = "RobustRepeatedOom",
                            .agent_options = "count=2,time=10," + every_option(dumps + "/heap.hprof"),
                            .jvm_flags = {"-XX:+UseSerialGC", "-Xmx64m", "-Xcheck:jni"},
                            .cwd = work.path(),
                            .timeout = killing_run_timeout});

    EXPECT_TRUE(run.killed_by(SIGKILL)) << "status " << run.status << "\n" << run.err;
    EXPECT_TRUE(appear_in_order(run.err, {heap_event, count_line(1, 2), about_to_throw, heap_event, count_line(2, 2),
                                          about_to_throw, heap_event, count_line(3, 2), kill_line, kill_line}));
    EXPECT_EQ(count_of(run.err, any_event), 3u) << run.err;
    EXPECT_EQ(count_of(run.err, about_to_throw), 2u) << run.err;
    // The program went on after the first two and did nothing after the third.
    EXPECT_TRUE(appear_in_order(run.out, {"caught OutOfMemoryError 1\n", "caught OutOfMemoryError 2\n",
                                          histogram_header, thread_dump}));
    EXPECT_EQ(run.out.find("caught OutOfMemoryError 3"), std::string::npos) << run.out;
    expect_all_evidence_once(run, dumps);
    EXPECT_EQ(jni_check_warnings(run), std::vector<std::string>{});
}

}  // namespace
}  // namespace oomsentry::jvmtest
