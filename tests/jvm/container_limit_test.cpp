// The container's memory limit on a real kernel: a JVM whose memory outside the
// heap grows toward its cgroup's limit is ended by the agent, with the
// evidence, before the kernel's OOM killer; what does not head for the limit
// (page cache, dentries, a burst that stops, a footprint that holds near the
// limit) is left alone.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>

#include "agent_lines.hpp"
#include "busy_loops.hpp"
#include "jvm_runner.hpp"
#include "memory_cgroup.hpp"

namespace oomsentry::jvmtest {
namespace {

constexpr std::uint64_t MIB = 1024 * 1024;
constexpr std::uint64_t LIMIT = 400 * MIB;
const std::string JDK25 = "/usr/lib/jvm/temurin-25-jdk-amd64/bin/java";
const std::string container_event = "\nResource exhaustion event: the container's memory reached ";

std::vector<std::string> java_command(const std::string& java, const std::string& options,
                                      const std::vector<std::string>& flags, const std::string& main_class) {
    Installation where = build_tree();
    std::vector<std::string> argv = launcher_argv(java);
    argv.insert(argv.end(), {"-Xshare:auto", "-XX:-UsePerfData", "-agentpath:" + where.agent + "=" + options});
    argv.insert(argv.end(), flags.begin(), flags.end());
    argv.insert(argv.end(), {"-cp", where.classes, main_class});
    return argv;
}

struct Growth {
    const char* name;
    const char* kind;
    int mib_per_s;
    std::string java;
    MemoryCgroup::Version version = MemoryCgroup::Version::V1;
    std::vector<std::string> flags = {};
};

std::int64_t ms_between(std::chrono::steady_clock::time_point from, std::chrono::steady_clock::time_point to) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count();
}

void PrintTo(const Growth& g, std::ostream* os) { *os << g.name; }

class ContainerGrowth : public testing::TestWithParam<Growth> {};

// Fast up to half the limit, then at the rate under test: at 10 MiB/s the
// kernel would kill 4 s after the 90% line, at 20 MiB/s 2 s after it, so the
// agent must act on the rate and end the JVM at the thread dump's end, not
// five seconds later.
TEST_P(ContainerGrowth, IsEndedByTheAgentWithTheEvidenceBeforeTheKernelKills) {
    const Growth& growth = GetParam();
    if (access(growth.java.c_str(), X_OK) != 0) GTEST_SKIP() << "no " << growth.java << " on this machine";
    std::string why_not;
    auto cgroup = MemoryCgroup::create(LIMIT, why_not, growth.version);
    if (!cgroup) GTEST_SKIP() << why_not;
    TempDir dumps;
    std::vector<std::string> flags{"-Xcheck:jni",
                                   "-Xmx128m",
                                   "-XX:MaxDirectMemorySize=1g",
                                   std::string("-Dgrowth.kind=") + growth.kind,
                                   "-Dgrowth.steps.per.s=" + std::to_string(growth.mib_per_s),
                                   "-Dgrowth.usage.file=" + cgroup->usage_file(),
                                   "-Dgrowth.fast.until=" + std::to_string(LIMIT / 2)};
    flags.insert(flags.end(), growth.flags.begin(), growth.flags.end());
    Command command;
    command.argv = cgroup->wrap(java_command(
        growth.java,
        "printHeapHistogram=1,heapDumpPath=" + dumps.path() + "/near-the-limit.hprof,terminationLog=" + dumps.path() +
            "/why",
        flags,
        "NativeGrowth"));
    command.timeout = std::chrono::seconds(120);
    Outcome run = jvmtest::run(command);

    EXPECT_TRUE(run.killed_by(SIGKILL)) << "status " << run.status << "\n" << run.err;
    EXPECT_EQ(cgroup->oom_kills(), 0u) << "the kernel's OOM killer came first\n" << run.err;
    EXPECT_TRUE(appear_in_order(run.err, {container_event, count_line(1, 0), kill_line, kill_line})) << run.out;
    auto first = line_starting_with(run.err, container_event.substr(1));
    ASSERT_TRUE(first);
    EXPECT_NE(first->find("% of its 400 MiB limit, growing by "), std::string::npos) << *first;
    // SIGQUIT's pause ends with the thread dump: SIGKILL follows at once (10 ms
    // measured, where the heap's event waits 5 s), and the JVM is gone soon
    // after (0.1 to 0.4 s measured; the kernel's teardown of a process at its
    // limit takes longer on a loaded machine).
    auto dump_end = run.last_out_read();
    ASSERT_TRUE(dump_end);
    auto second_kill_at = run.err_read_at(run.err.rfind(kill_line) + 1);
    ASSERT_TRUE(second_kill_at);
    EXPECT_LT(ms_between(*dump_end, *second_kill_at), 1000) << "from the thread dump's end to SIGKILL";
    EXPECT_LT(ms_between(*dump_end, run.ended), 2000) << "from the thread dump's end to the JVM's";
    EXPECT_EQ(run.err.find("ERROR"), std::string::npos) << run.err;
    EXPECT_TRUE(jni_check_warnings(run).empty()) << run.err << run.out;
    EXPECT_TRUE(appear_in_order(run.out, {"\nHeap histogram skipped: near the container's memory limit, ",
                                          "\nHeapdump skipped: near the container's memory limit, ", memory_report_header, "\nProcess memory:\n", "   Resident set: ",
                                          "   Threads: ", "   Container memory: usage ", thread_dump}));
    auto container = line_starting_with(run.out, "   Container memory: ");
    ASSERT_TRUE(container);
    EXPECT_NE(container->find(", limit " + std::to_string(LIMIT) + " ("), std::string::npos) << *container;
    auto direct = line_starting_with(run.out, "   Buffer pool direct: count ");
    ASSERT_TRUE(direct) << run.out;
    if (std::string(growth.kind) == "direct") {
        // At least the half reached fast: 100 buffers of a MiB beside the JVM.
        EXPECT_GT(std::stoul(direct->substr(direct->find("count ") + 6)), 100u) << *direct;
    }
    bool tracked = std::find(growth.flags.begin(), growth.flags.end(), "-XX:NativeMemoryTracking=summary") !=
                   growth.flags.end();
    EXPECT_EQ(run.out.find("\nNative memory tracking:\n") != std::string::npos, tracked) << run.out;
    if (tracked) {
        auto total = line_starting_with(run.out, "   Total: reserved=");
        EXPECT_TRUE(total) << run.out;
    }
    if (std::string(growth.kind) == "threads") {
        auto threads = line_starting_with(run.out, "   Threads: ");
        EXPECT_GT(std::stoul(threads->substr(12)), 100u) << *threads;
    }
    EXPECT_NE(access((dumps.path() + "/near-the-limit.hprof").c_str(), F_OK), 0) << "no dump is written";
    // The termination message, which is all `kubectl describe` shows, holds
    // the lines that explain the death: the skips, the threads, the pools.
    std::ifstream log_file(dumps.path() + "/why");
    std::string log((std::istreambuf_iterator<char>(log_file)), std::istreambuf_iterator<char>());
    EXPECT_TRUE(appear_in_order(log, {"oomsentry ended the JVM:\n", container_event.substr(1), count_line(1, 0),
                                      "Heap histogram skipped: near the container's memory limit, ",
                                      "Heapdump skipped: near the container's memory limit, ", "Process memory:\n",
                                      "   Resident set: ", "   Threads: ", "   Container memory: usage ",
                                      "   Buffer pool direct: count "}))
        << log;
}

INSTANTIATE_TEST_SUITE_P(Kinds, ContainerGrowth,
                         testing::Values(Growth{"DirectBuffers10", "direct", 10, OOMSENTRY_JAVA},
                                         Growth{"DirectBuffers20", "direct", 20, OOMSENTRY_JAVA},
                                         Growth{"UnsafeAllocateMemory10", "unsafe", 10, OOMSENTRY_JAVA},
                                         Growth{"UnsafeAllocateMemory20", "unsafe", 20, OOMSENTRY_JAVA},
                                         Growth{"ThreadStacks10", "threads", 10, OOMSENTRY_JAVA},
                                         Growth{"ThreadStacks20", "threads", 20, OOMSENTRY_JAVA},
                                         Growth{"DirectBuffersJdk25", "direct", 20, JDK25},
                                         Growth{"ThreadStacksJdk25", "threads", 10, JDK25},
                                         Growth{"DirectBuffersCgroupV2", "direct", 20, OOMSENTRY_JAVA,
                                                MemoryCgroup::Version::V2},
                                         Growth{"DirectBuffersWithNativeMemoryTracking", "direct", 20, OOMSENTRY_JAVA,
                                                MemoryCgroup::Version::V1, {"-XX:NativeMemoryTracking=summary"}},
                                         // A heap whose maximum lies above the limit can pass it.
                                         Growth{"HeapLeakAboveTheLimit", "heap", 20, OOMSENTRY_JAVA,
                                                MemoryCgroup::Version::V1, {"-Xmx600m"}},
                                         Growth{"HeapLeakAboveTheLimitJdk25", "heap", 20, JDK25,
                                                MemoryCgroup::Version::V1, {"-Xmx600m"}}),
                         [](const auto& info) { return std::string(info.param.name); });

// A service that writes big files fills its cgroup with page cache, which the
// kernel reclaims: three times the limit written while the JVM sleeps.
TEST(ContainerPageCache, AJvmBesideAWriterOfThreeTimesTheLimitIsLeftAlone) {
    constexpr std::uint64_t limit = 200 * MIB;
    std::string why_not;
    auto cgroup = MemoryCgroup::create(limit, why_not);
    if (!cgroup) GTEST_SKIP() << why_not;
    TempDir files;
    std::string writer = "dd if=/dev/zero of=" + files.path() + "/big bs=1M count=600 2>/dev/null; echo written >&2";
    std::vector<std::string> java =
        java_command(OOMSENTRY_JAVA, "containerMemoryLimit=90", {"-Xmx64m", "-Dexit.after.ms=12000"}, "ExitAfter");
    Command command;
    // The writer runs in the cgroup beside the JVM; the JVM outlives it.
    std::string script = "echo $$ > \"$0/cgroup.procs\" && { " + writer + " & } && exec \"$@\"";
    command.argv = {"/bin/sh", "-c", script, cgroup->dir()};
    command.argv.insert(command.argv.end(), java.begin(), java.end());
    command.timeout = std::chrono::seconds(60);
    Outcome run = jvmtest::run(command);

    EXPECT_EQ(run.exit_code(), 0) << "status " << run.status << "\n" << run.err;
    EXPECT_EQ(run.err.find(any_event), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("written"), std::string::npos) << "the writer did not finish\n" << run.err;
    EXPECT_EQ(cgroup->oom_kills(), 0u);
    // The usage did reach the line: the page cache filled the cgroup.
    std::ifstream peak(cgroup->dir() + "/memory.max_usage_in_bytes");
    std::uint64_t max_usage = 0;
    peak >> max_usage;
    EXPECT_GE(max_usage, limit * 9 / 10);
}

std::uint64_t max_usage(const MemoryCgroup& cgroup, const char* file = "memory.max_usage_in_bytes") {
    std::ifstream peak(cgroup.dir() + "/" + file);
    std::uint64_t bytes = 0;
    peak >> bytes;
    return bytes;
}

// What comes close to the limit without heading for it.
struct NearTheLimit {
    const char* name;
    std::uint64_t limit;
    const char* main_class;
    std::function<std::vector<std::string>(const MemoryCgroup&, const std::string& scratch)> flags;
    std::vector<std::string> env;
    std::string done;  // the program's last line, from its start
    // How high the usage went, in percent of the limit, at least.
    unsigned peak_percent;
};

void PrintTo(const NearTheLimit& n, std::ostream* os) { *os << n.name; }

class ContainerNearTheLimit : public testing::TestWithParam<NearTheLimit> {};

TEST_P(ContainerNearTheLimit, IsLeftAlone) {
    const NearTheLimit& c = GetParam();
    std::string why_not;
    auto cgroup = MemoryCgroup::create(c.limit, why_not);
    if (!cgroup) GTEST_SKIP() << why_not;
    TempDir scratch;
    std::vector<std::string> flags = c.flags(*cgroup, scratch.path());
    Command command;
    command.argv = cgroup->wrap(java_command(OOMSENTRY_JAVA, "containerMemoryLimit=90", flags, c.main_class));
    command.env = c.env;
    command.timeout = std::chrono::seconds(120);
    Outcome run = jvmtest::run(command);

    EXPECT_EQ(run.exit_code(), 0) << "status " << run.status << "\n" << run.err;
    EXPECT_EQ(run.err.find(any_event), std::string::npos) << run.err;
    EXPECT_EQ(cgroup->oom_kills(), 0u);
    EXPECT_TRUE(appear_in_order(run.out, {c.done})) << run.out;
    EXPECT_GE(max_usage(*cgroup) * 100 / c.limit, c.peak_percent) << "it did come close";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ContainerNearTheLimit,
    testing::Values(
        // 100 MiB of direct buffers in half a second, from 60% to 85% of the
        // limit, held for 30 s below the line.
        NearTheLimit{"OneBurstThatHolds", LIMIT, "NativeBurst",
                     [](const MemoryCgroup& cgroup, const std::string&) {
                         return std::vector<std::string>{"-Xmx64m", "-XX:MaxDirectMemorySize=1g",
                                                         "-Dburst.usage.file=" + cgroup.usage_file(),
                                                         "-Dburst.from=" + std::to_string(LIMIT * 6 / 10),
                                                         "-Dburst.mib=100", "-Dburst.ms=500", "-Dhold.ms=30000"};
                     },
                     {}, "held ", 80},
        // Millions of names looked up and not found: negative dentries, kernel
        // memory that fills the 256 MiB limit and that the kernel reclaims.
        NearTheLimit{"DentriesOfMissingFiles", 256 * MIB, "DentryFiller",
                     [](const MemoryCgroup&, const std::string& scratch) {
                         return std::vector<std::string>{"-Xmx64m", "-Ddentries.dir=" + scratch,
                                                         "-Ddentries.count=3000000", "-Ddentries.threads=3"};
                     },
                     {}, "looked up 3000000 names, 0 found", 99},
        // A pre-touched heap and native memory that settles at 93% of the
        // limit and then moves about between 93% and 97% for 20 s.
        NearTheLimit{"FootprintBetween93And97Percent", LIMIT, "NativeFootprint",
                     [](const MemoryCgroup& cgroup, const std::string&) {
                         return std::vector<std::string>{
                             "-Xms320m", "-Xmx320m", "-XX:+AlwaysPreTouch",
                             "-Dfootprint.usage.file=" + cgroup.usage_file(),
                             "-Dfootprint.stat.file=" + cgroup.dir() + "/memory.stat",
                             "-Dfootprint.limit=" + std::to_string(LIMIT), "-Dfootprint.ms=20000"};
                     },
                     {"MALLOC_MMAP_THRESHOLD_=131072"}, "held, at most 9", 96}),
    [](const auto& info) { return std::string(info.param.name); });

// A healthy JVM sized as the guides size it, warming up: its heap grows
// toward its maximum as fast as the collector commits it, its rest holds
// still. The heap's maximum and the rest fit under the limit, so nothing
// heads for it; without the agent the kernel never kills these (the peaks
// stay 50 to 100 MiB below the 512 MiB limit).
struct WarmingJvm {
    std::string name;
    std::string java;
    std::string collector;
    std::string size;  // -XX:MaxRAMPercentage=N or an -Xmx
    bool beside_busy_loops = false;
};

void PrintTo(const WarmingJvm& w, std::ostream* os) { *os << w.name; }

class ContainerHeapGrowth : public testing::TestWithParam<WarmingJvm> {};

TEST_P(ContainerHeapGrowth, AJvmGrowingIntoItsOwnHeapIsLeftAlone) {
    const WarmingJvm& c = GetParam();
    if (access(c.java.c_str(), X_OK) != 0) GTEST_SKIP() << "no " << c.java << " on this machine";
    constexpr std::uint64_t limit = 512 * MIB;
    std::string why_not;
    auto cgroup = MemoryCgroup::create(limit, why_not);
    if (!cgroup) GTEST_SKIP() << why_not;
    // A cache of half the heap filled while requests come as fast as they
    // are served (at most 40,000 a second, 2 MB/s of garbage each thousand):
    // the heap is committed within seconds of the start.
    std::vector<std::string> java = java_command(
        c.java, "containerMemoryLimit=90", {"-XX:+Use" + c.collector + "GC", c.size, "-XX:ParallelGCThreads=2"},
        "GcSpiralService");
    java.insert(java.end(), {"cache=0.5", "rate=40000", "prefill=0", "seconds=20"});
    std::vector<std::string> argv = cgroup->wrap(java);
    std::optional<BusyLoops> busy;
    if (c.beside_busy_loops) {
        std::vector<int> cores = two_cores_for(c.name);
        argv.insert(argv.begin(), {"/usr/bin/taskset", "-c", std::to_string(cores[0]) + "," + std::to_string(cores[1])});
        busy.emplace(8, cores);
    }
    Command command;
    command.argv = argv;
    command.timeout = std::chrono::seconds(150);
    Outcome run = jvmtest::run(command);

    EXPECT_EQ(run.exit_code(), 0) << "status " << run.status << "\n" << run.err;
    EXPECT_EQ(run.err.find(any_event), std::string::npos) << run.err;
    EXPECT_EQ(cgroup->oom_kills(), 0u);
    EXPECT_TRUE(appear_in_order(run.out, {"done, served "})) << run.out;
    std::cout << c.name << ": peak " << max_usage(*cgroup) / MIB << " MiB of 512\n";
}

std::vector<WarmingJvm> warming_jvms() {
    std::vector<WarmingJvm> cases;
    for (const char* collector : {"Serial", "Parallel", "G1", "Z", "Shenandoah"}) {
        cases.push_back({std::string(collector) + "At75Percent", OOMSENTRY_JAVA, collector,
                         "-XX:MaxRAMPercentage=75"});
        // ZGC on JDK 25 at 80% sits at 94% of the limit, its native memory
        // still growing at 3-6 MiB/s in its last seconds: growth the watch
        // cannot tell from a leak (see the container page); at 75% here.
        bool zgc = std::string(collector) == "Z";
        cases.push_back({std::string(collector) + (zgc ? "At75PercentJdk25" : "At80PercentJdk25"), JDK25, collector,
                         zgc ? "-XX:MaxRAMPercentage=75" : "-XX:MaxRAMPercentage=80"});
    }
    cases.push_back({"G1AtTwoThirds", OOMSENTRY_JAVA, "G1", "-Xmx341m"});
    cases.push_back({"ParallelAtTwoThirdsJdk25", JDK25, "Parallel", "-Xmx341m"});
    cases.push_back({"SerialAt50Percent", OOMSENTRY_JAVA, "Serial", "-XX:MaxRAMPercentage=50"});
    cases.push_back({"G1At75PercentBesideBusyLoops", OOMSENTRY_JAVA, "G1", "-XX:MaxRAMPercentage=75", true});
    cases.push_back({"SerialAt80PercentBesideBusyLoops", OOMSENTRY_JAVA, "Serial", "-XX:MaxRAMPercentage=80", true});
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Collectors, ContainerHeapGrowth, testing::ValuesIn(warming_jvms()),
                         [](const auto& info) { return info.param.name; });

// While the memory keeps growing above the line the crossing counts again
// once a second: with count=2 the third passes the threshold.
TEST(ContainerRepeatedEvent, CountsEachSecondAboveTheLineUntilTheThresholdPasses) {
    std::string why_not;
    auto cgroup = MemoryCgroup::create(LIMIT, why_not);
    if (!cgroup) GTEST_SKIP() << why_not;
    // 25 MiB/s to 70% keeps the limit 5 s away; then 8 MiB/s, which counts
    // from the line on, with 5 s left there.
    std::vector<std::string> flags{"-Xmx64m", "-Dgrowth.kind=unsafe", "-Dgrowth.fast.steps.per.s=25",
                                   "-Dgrowth.steps.per.s=8", "-Dgrowth.usage.file=" + cgroup->usage_file(),
                                   "-Dgrowth.fast.until=" + std::to_string(LIMIT * 7 / 10)};
    Command command;
    command.argv = cgroup->wrap(
        java_command(OOMSENTRY_JAVA, "containerMemoryLimit=90,count=2,time=10,printMemoryUsage=0", flags, "NativeGrowth"));
    command.timeout = std::chrono::seconds(120);
    Outcome run = jvmtest::run(command);

    EXPECT_TRUE(run.killed_by(SIGKILL)) << "status " << run.status << "\n" << run.err;
    EXPECT_EQ(cgroup->oom_kills(), 0u) << run.err;
    EXPECT_TRUE(appear_in_order(run.err, {container_event, count_line(1, 2), container_event, count_line(2, 2),
                                          container_event, count_line(3, 2), kill_line, kill_line}))
        << run.err;
}

// Without a limit there is nothing to watch: an explicit option says so in one
// line and the JVM runs as usual; the default says nothing.
TEST(ContainerLimitOption, WithoutALimitOneLineAtLoadAndTheJvmRuns) {
    std::string why_not;
    auto unlimited = MemoryCgroup::create(std::uint64_t{1} << 62, why_not);
    if (!unlimited) GTEST_SKIP() << why_not;
    for (const char* options : {"containerMemoryLimit=80", ""}) {
        Command command;
        command.argv = unlimited->wrap(java_command(OOMSENTRY_JAVA, options, {"-Dexit.after.ms=200"}, "ExitAfter"));
        Outcome run = jvmtest::run(command);
        EXPECT_EQ(run.exit_code(), 0) << options << ": status " << run.status << "\n" << run.err;
        if (*options != '\0') {
            EXPECT_TRUE(appear_in_order(run.err, {"containerMemoryLimit=80 is not watched: the cgroup "})) << run.err;
            EXPECT_NE(run.err.find(" and its parents have no memory limit\n"), std::string::npos) << run.err;
            EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
        } else {
            EXPECT_EQ(run.err, "");
        }
    }
}

}  // namespace
}  // namespace oomsentry::jvmtest
