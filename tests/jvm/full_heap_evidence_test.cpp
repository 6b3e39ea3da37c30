// The evidence when memory has really run out: a cache of small objects that
// fills the heap to the last byte under each collector, and a metaspace full of
// generated classes. The dump must be complete and the report whole, every time.

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include "hprof_walker.hpp"
#include "robustness_support.hpp"

namespace oomsentry::jvmtest {
namespace {

TEST(HprofWalker, TellsACompleteDumpFromACutOne) {
    auto record = [](char tag, const std::string& body) {
        std::string r(1, tag);
        r += std::string(4, '\0');
        for (int shift = 24; shift >= 0; shift -= 8) r += static_cast<char>((body.size() >> shift) & 0xff);
        return r + body;
    };
    std::string header = std::string("JAVA PROFILE 1.0.2") + '\0' + std::string(12, '\0');
    std::string complete = header + record(0x01, "12345678name") + record(0x1C, std::string(300, 'x')) +
                           record(0x2C, "");
    struct Case {
        std::string bytes;
        bool complete;
    };
    const Case cases[] = {
        {complete, true},
        {complete.substr(0, complete.size() - 1), false},     // the end record cut
        {complete.substr(0, complete.size() - 20), false},    // inside the segment
        {header + record(0x01, "12345678name"), false},       // no heap dump
        {complete.substr(0, complete.size() - 9), false},     // no end record
        {"JAVA PROFILE 1.0.1" + complete.substr(18), false},  // another format
    };
    for (const auto& c : cases) {
        std::istringstream in(c.bytes);
        HprofWalk walk = walk_hprof(in);
        EXPECT_EQ(walk.complete, c.complete) << walk.problem << " (" << c.bytes.size() << " bytes)";
    }
}

struct FullCase {
    const char* name;
    std::string program;
    std::vector<std::string> flags;
    std::string event;
    std::vector<std::string> report_lines;  // prefixes of lines of the report, in order
};

void PrintTo(const FullCase& c, std::ostream* os) { *os << c.name; }

class FullMemory : public testing::TestWithParam<FullCase> {};

TEST_P(FullMemory, StillGivesACompleteDumpAndTheWholeReport) {
    const FullCase& c = GetParam();
    TempDir work;
    std::vector<std::string> flags = c.flags;
    flags.push_back("-Xcheck:jni");
    // Every other option at its default: the report is on.
    Outcome run = run_java({.main_class = c.program,
                            .agent_options = "heapDumpPath=dumps/h-%s.hprof",
                            .jvm_flags = flags,
                            .cwd = work.path(),
                            .timeout = killing_run_timeout});

    expect_killed_after_one_event(run, c.event);
    EXPECT_EQ(run.err.find("ERROR:"), std::string::npos) << run.err;
    std::string dumps = work.path() + "/dumps";
    std::vector<std::string> files = files_in(dumps);
    ASSERT_EQ(files.size(), 1u) << "stdout:\n" << run.out << "\nstderr:\n" << run.err;
    std::string dump = dumps + "/" + files[0];
    std::ifstream in(dump, std::ios::binary);
    HprofWalk walk = walk_hprof(in);
    EXPECT_TRUE(walk.complete) << dump << ": " << walk.problem;

    std::vector<std::string> expected_out = {dump_written + "\"" + dump + "\"\n", memory_report_header};
    expected_out.insert(expected_out.end(), c.report_lines.begin(), c.report_lines.end());
    expected_out.push_back(thread_dump);
    EXPECT_TRUE(appear_in_order(run.out, expected_out));
    EXPECT_EQ(crash_logs(work.path()), std::vector<std::string>{});
    EXPECT_EQ(jni_check_warnings(run), std::vector<std::string>{});
}

// A heap that ran out gets its hint, whichever form the collector's figures call for.
const std::vector<std::string> heap_report = {"   Heap memory: init ", "      Hint: Heap memory ",
                                              "   Non-heap memory: init ", "\nMemory pool usage:\n"};

INSTANTIATE_TEST_SUITE_P(
    Cases, FullMemory,
    testing::Values(
        FullCase{"CacheLeakSerial", "CacheLeak", {"-XX:+UseSerialGC", "-Xmx128m"}, heap_event, heap_report},
        FullCase{"CacheLeakParallel", "CacheLeak", {"-XX:+UseParallelGC", "-Xmx128m"}, heap_event, heap_report},
        FullCase{"CacheLeakG1", "CacheLeak", {"-XX:+UseG1GC", "-Xmx128m"}, heap_event, heap_report},
        FullCase{"CacheLeakZ", "CacheLeak", {"-XX:+UseZGC", "-Xmx128m"}, heap_event, heap_report},
        FullCase{"Metaspace",
                 "MetaspaceExhaustion",
                 {"-Xmx128m", "-XX:MaxMetaspaceSize=16m", "-Dmetaspace.cold=true"},
                 "\nResource exhaustion event.\n",
                 {"   Heap memory: init ", "   Non-heap memory: init ", "\nMemory pool usage:\n", "   Metaspace: init ",
                  "      Hint: Metaspace is over 95% full. "}}),
    [](const auto& info) { return std::string(info.param.name); });

// A pool of workers that catch OutOfMemoryError and take their next task
// keeps the heap full while the agent works: whatever room the reserve frees,
// they take. The dump is the JVM's own dumper's, asked over its attach
// listener, and the report's heap line, where the beans cannot be had,
// Runtime's: neither needs room in the heap.
struct PoolCase {
    std::string name;
    std::string java;
    std::string collector;
    std::vector<std::string> properties;  // of OomCatchingPool, and the JVM's flags that differ
    std::string agent_options = "";
};

bool without_attach(const PoolCase& c) {
    return std::find(c.properties.begin(), c.properties.end(), "-XX:+DisableAttachMechanism") != c.properties.end();
}

void PrintTo(const PoolCase& c, std::ostream* os) { *os << c.name; }

class FullHeapPool : public testing::TestWithParam<PoolCase> {};

TEST_P(FullHeapPool, StillGivesACompleteDumpTheHistogramTheHeapsLineAndTheKill) {
    const PoolCase& c = GetParam();
    if (access(c.java.c_str(), X_OK) != 0) GTEST_SKIP() << "no " << c.java << " on this machine";
    TempDir work;
    // The counters are on by default, as a user's JVM has them.
    std::vector<std::string> flags = {"-XX:+Use" + c.collector + "GC", "-Xmx128m", "-Xcheck:jni", "-XX:+UsePerfData"};
    flags.insert(flags.end(), c.properties.begin(), c.properties.end());
    std::string options = "printHeapHistogram=1,heapHistogramMaxEntries=5,heapDumpPath=dumps/h-%s.hprof";
    if (!c.agent_options.empty()) options += "," + c.agent_options;
    Command command{.argv = java_argv({.java = c.java, .agent_options = options, .jvm_flags = flags,
                                       .main_class = "OomCatchingPool"}),
                    .cwd = work.path(),
                    .timeout = killing_run_timeout};
    Outcome run = jvmtest::run(command);

    EXPECT_TRUE(run.killed_by(SIGKILL)) << "status " << run.status << "\n" << run.err;
    const bool counters = std::find(flags.begin(), flags.end(), "-XX:-UsePerfData") == flags.end();
    // Where the beans gave out before the pools, the pools still come from
    // the counters, and the error says so.
    if (run.err.find("the rest of the memory report could not be read (") != std::string::npos) {
        EXPECT_EQ(run.out.find("\nMemory pool usage (the JVM's counters, at its last collection):\n") != std::string::npos,
                  counters)
            << run.out;
        EXPECT_EQ(run.err.find("the pools' are the JVM's counters at its last collection)") != std::string::npos, counters)
            << run.err;
    }
    if (without_attach(c)) {
        // Only the Java call is left for the dump, which the full heap may
        // refuse: then one line names both ways and why each failed.
        auto failed = line_starting_with(run.err, "ERROR: HeapDump action failed: ");
        if (failed) {
            EXPECT_NE(failed->find("attach listener"), std::string::npos) << *failed;
            EXPECT_TRUE(files_in(work.path() + "/dumps").empty());
            EXPECT_TRUE(appear_in_order(run.out, {histogram_header, memory_report_header, "   Heap memory: "}));
            return;
        }
    }
    EXPECT_EQ(run.err.find("ERROR: HeapDump"), std::string::npos) << run.err;
    std::vector<std::string> files = files_in(work.path() + "/dumps");
    ASSERT_EQ(files.size(), 1u) << run.err;
    std::string dump = work.path() + "/dumps/" + files[0];
    std::ifstream in(dump, std::ios::binary);
    HprofWalk walk = walk_hprof(in);
    EXPECT_TRUE(walk.complete) << dump << ": " << walk.problem;
    // The report's heap line comes whatever else of it the full heap refuses.
    // The thread dump is not asked for: sixteen threads spinning on a full
    // heap can hold the JVM's safepoint past the 5 s pause on a loaded machine.
    EXPECT_TRUE(appear_in_order(run.out, {histogram_header, dump_written + "\"" + dump + "\"\n", memory_report_header,
                                          "   Heap memory: "}));
    EXPECT_EQ(jni_check_warnings(run), std::vector<std::string>{});
}

std::vector<PoolCase> pool_cases() {
    const std::string jdk25 = "/usr/lib/jvm/temurin-25-jdk-amd64/bin/java";
    std::vector<PoolCase> cases;
    for (const char* collector : {"Serial", "Parallel", "G1", "Z", "Shenandoah"}) {
        cases.push_back({std::string(collector) + "SixteenWorkers", OOMSENTRY_JAVA, collector, {"-Dpool.workers=16"}});
        cases.push_back({std::string(collector) + "SixteenWorkersJdk25", jdk25, collector, {"-Dpool.workers=16"}});
    }
    cases.push_back({"G1FourWorkersSmallObjects", OOMSENTRY_JAVA, "G1", {"-Dpool.workers=4", "-Dpool.objects=small"}});
    cases.push_back({"G1FourWorkersSmallObjectsJdk25", jdk25, "G1", {"-Dpool.workers=4", "-Dpool.objects=small"}});
    cases.push_back({"G1UpAWhile", OOMSENTRY_JAVA, "G1", {"-Dpool.workers=4", "-Dpool.wait.ms=3000"}});
    cases.push_back({"G1TwoEventsInAMinute", OOMSENTRY_JAVA, "G1", {"-Dpool.workers=4"}, "count=2,time=60"});
    cases.push_back({"ZgcTwoEventsInAMinuteJdk25", jdk25, "Z", {"-Dpool.workers=4"}, "count=2,time=60"});
    cases.push_back({"G1WithoutCounters", OOMSENTRY_JAVA, "G1", {"-Dpool.workers=16", "-XX:-UsePerfData"}});
    cases.push_back({"G1WithoutCountersJdk25", jdk25, "G1", {"-Dpool.workers=16", "-XX:-UsePerfData"}});
    cases.push_back({"G1WithoutAttach", OOMSENTRY_JAVA, "G1", {"-Dpool.workers=16", "-XX:+DisableAttachMechanism"}});
    cases.push_back({"G1WithoutAttachJdk25", jdk25, "G1", {"-Dpool.workers=16", "-XX:+DisableAttachMechanism"}});
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Pools, FullHeapPool, testing::ValuesIn(pool_cases()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace oomsentry::jvmtest
