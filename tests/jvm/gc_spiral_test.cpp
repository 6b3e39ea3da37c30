// The GC spiral: a JVM whose live set has grown to nearly its whole heap
// collects back to back without ever throwing, and the agent ends it with the
// evidence; healthy JVMs that collect hard, or are full but quiet, run on.

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <regex>

#include "robustness_support.hpp"

namespace oomsentry::jvmtest {
namespace {

inline const std::string jdk25_java = "/usr/lib/jvm/temurin-25-jdk-amd64/bin/java";
inline const std::string spiral_event = "\nResource exhaustion event: the JVM spent ";

struct Load {
    std::string java;
    std::vector<std::string> flags;
    std::vector<std::string> args;  // of GcSpiralService, or the program's own
    std::string main_class = "GcSpiralService";
    std::string agent_options = "";
};

// The watch reads the counters the JVM shares, which the harness turns off by
// default; two GC threads keep the runs side by side from crowding the machine.
Outcome run_load(const Load& load, std::chrono::seconds timeout) {
    std::vector<std::string> flags = {"-XX:+UsePerfData", "-XX:ParallelGCThreads=2", "-Xcheck:jni"};
    flags.insert(flags.end(), load.flags.begin(), load.flags.end());
    std::vector<std::string> argv = java_argv(
        {.java = load.java, .agent_options = load.agent_options, .jvm_flags = flags, .main_class = load.main_class});
    argv.insert(argv.end(), load.args.begin(), load.args.end());
    TempDir work;
    return run(Command{.argv = argv, .cwd = work.path(), .timeout = timeout});
}

bool installed(const std::string& java) { return access(java.c_str(), X_OK) == 0; }

double seconds_between(const Outcome& run, const std::string& earlier, const std::string& later) {
    auto from = run.err.find(earlier);
    auto to = run.err.find(later);
    if (from == std::string::npos || to == std::string::npos) return 1e9;
    auto from_at = run.err_read_at(from + 1);
    auto to_at = run.err_read_at(to + 1);
    if (!from_at || !to_at) return 1e9;
    return std::chrono::duration<double>(*to_at - *from_at).count();
}

struct SpiralCase {
    const char* name;
    Load load;
    std::string space;        // what the line says was still in use
    std::string start_mark;   // the program's line when the heap is as full as it gets
    double within_seconds;    // from that line to the agent's
};

void PrintTo(const SpiralCase& c, std::ostream* os) { *os << c.name; }

class GcSpiral : public testing::TestWithParam<SpiralCase> {};

TEST_P(GcSpiral, EndsTheJvmWithTheEvidenceBeforeTheJvmWould) {
    const SpiralCase& c = GetParam();
    if (!installed(c.load.java)) GTEST_SKIP() << c.load.java << " is not installed";
    Load load = c.load;
    load.agent_options = "printHeapHistogram=1,heapHistogramMaxEntries=5";
    Outcome run = run_load(load, std::chrono::seconds(150));

    expect_killed_after_one_event(run, spiral_event);
    EXPECT_EQ(run.err.find("ERROR"), std::string::npos) << run.err;
    EXPECT_TRUE(appear_in_order(run.out, {histogram_header, memory_report_header, "   Heap memory: init ",
                                          thread_dump}));
    EXPECT_TRUE(jni_check_warnings(run).empty()) << run.out;

    auto line = line_starting_with(run.err, "Resource exhaustion event: the JVM spent ");
    ASSERT_TRUE(line) << run.err;
    std::smatch figures;
    std::regex form("Resource exhaustion event: the JVM spent ([0-9]+)% of the last 10 s collecting garbage, and "
                    "([0-9]+)% of the (heap|old generation) was still in use after it\\.");
    ASSERT_TRUE(std::regex_match(*line, figures, form)) << *line;
    EXPECT_GE(std::stoi(figures[1]), 50) << *line;
    EXPECT_LE(std::stoi(figures[1]), 100) << *line;
    EXPECT_GE(std::stoi(figures[2]), 90) << *line;
    EXPECT_EQ(figures[3], c.space) << *line;
    double took = seconds_between(run, c.start_mark, spiral_event);
    EXPECT_LE(took, c.within_seconds) << run.err;
    // The JVM's own event may still come while the kill sequence pauses, but
    // not before the agent's: both in seconds of the JVM's uptime.
    std::smatch mark;
    ASSERT_TRUE(std::regex_search(run.err, mark, std::regex(c.start_mark + " ([0-9]+) ms"))) << run.err;
    double agent_at = std::stod(mark[1]) / 1000 + took;
    std::smatch posted;
    if (std::regex_search(run.out, posted, std::regex("\\[([0-9.]+)s\\]\\[error\\]\\[jvmti\\] " + jvm_posted_event))) {
        EXPECT_LT(agent_at, std::stod(posted[1])) << "the JVM's own event came first:\n" << run.out;
    }
    std::cout << c.name << ": " << *line << " (" << took << " s after \"" << c.start_mark << "\")\n";
}

// The plateaus: the cache evicts at nearly the whole heap, less the agent's
// reserve (Serial's and Parallel's part of it in the young generation, which
// no collection can free); each must end within a minute of the plateau. Serial on JDK 17 at
// 2,000 requests/s hovers about the time limit, at 4,000 it is well above. The never-evicting
// caches grow by little a request, so that the JVM's own exhaustion comes
// late: 21 s (ZGC) and 55 s (Shenandoah) after the heap filled at the
// earliest, in the runs measured without the agent.
INSTANTIATE_TEST_SUITE_P(
    Collectors, GcSpiral,
    testing::Values(
        SpiralCase{"SerialPlateau",
                   {OOMSENTRY_JAVA, {"-XX:+UseSerialGC", "-Xmx256m"}, {"cache=0.92", "rate=4000", "seconds=120"}},
                   "old generation", "plateau at", 60},
        SpiralCase{"SerialPlateauJdk25", {jdk25_java, {"-XX:+UseSerialGC", "-Xmx256m"}, {"cache=0.91", "seconds=120"}},
                   "old generation", "plateau at", 60},
        SpiralCase{"ParallelPlateau",
                   {OOMSENTRY_JAVA, {"-XX:+UseParallelGC", "-Xmx256m"}, {"cache=0.89", "seconds=120"}},
                   "old generation", "plateau at", 60},
        SpiralCase{"G1PlateauJdk25", {jdk25_java, {"-XX:+UseG1GC", "-Xmx256m"}, {"cache=0.94", "seconds=120"}},
                   "heap", "plateau at", 60},
        SpiralCase{"ShenandoahNeverEvicting",
                   {OOMSENTRY_JAVA,
                    {"-XX:+UseShenandoahGC", "-Xmx256m"},
                    {"evict=0", "cache=0.97", "kept=512", "seconds=120"}},
                   "heap", "prefilled at", 55},
        // At half the offered rate: ZGC short of CPU beside other JVMs threw
        // within the window at the full rate.
        SpiralCase{"ZgcNeverEvictingJdk25",
                   {jdk25_java,
                    {"-XX:+UseZGC", "-Xmx256m"},
                    {"evict=0", "cache=0.95", "kept=256", "rate=1000", "seconds=120"}},
                   "heap", "prefilled at", 30}),
    [](const testing::TestParamInfo<SpiralCase>& info) { return std::string(info.param.name); });

struct HealthyCase {
    const char* name;
    Load load;
    std::chrono::seconds timeout;
};

void PrintTo(const HealthyCase& c, std::ostream* os) { *os << c.name; }

class GcHealthy : public testing::TestWithParam<HealthyCase> {};

TEST_P(GcHealthy, RunsOnUntouched) {
    const HealthyCase& c = GetParam();
    if (!installed(c.load.java)) GTEST_SKIP() << c.load.java << " is not installed";
    Outcome run = run_load(c.load, c.timeout);
    EXPECT_FALSE(run.timed_out) << run.err;
    EXPECT_EQ(run.exit_code(), 0) << "status " << run.status << "\n" << run.err;
    EXPECT_EQ(run.err.find(any_event), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find("ERROR"), std::string::npos) << run.err;
    EXPECT_TRUE(jni_check_warnings(run).empty()) << run.out;
}

INSTANTIATE_TEST_SUITE_P(
    Loads, GcHealthy,
    testing::Values(
        // Half the heap cached and no limit on requests: busy collecting, with room.
        HealthyCase{"G1HalfHeapUnlimited",
                    {OOMSENTRY_JAVA, {"-XX:+UseG1GC", "-Xmx256m"}, {"cache=0.5", "rate=0", "seconds=60"}},
                    std::chrono::seconds(120)},
        HealthyCase{"ParallelHalfHeapUnlimited",
                    {OOMSENTRY_JAVA, {"-XX:+UseParallelGC", "-Xmx256m"}, {"cache=0.5", "rate=0", "seconds=60"}},
                    std::chrono::seconds(120)},
        HealthyCase{"ZgcHalfHeapUnlimitedJdk25",
                    {jdk25_java, {"-XX:+UseZGC", "-Xmx256m"}, {"cache=0.5", "rate=0", "seconds=60"}},
                    std::chrono::seconds(120)},
        // Nearly full, but little allocation: the collector has little to do.
        HealthyCase{"G1FullCacheLittleAllocation",
                    {OOMSENTRY_JAVA, {"-XX:+UseG1GC", "-Xmx256m"}, {"cache=0.88", "rate=100", "seconds=40"}},
                    std::chrono::seconds(100)},
        HealthyCase{"OneLongFullCollection",
                    {OOMSENTRY_JAVA, {"-XX:+UseSerialGC", "-Xms2g", "-Xmx2g"}, {"1200"}, "LongFullCollection"},
                    std::chrono::seconds(100)},
        // The watch switched off: the Serial plateau that ends with it on runs its course.
        HealthyCase{"SerialPlateauWithTheWatchOff",
                    {OOMSENTRY_JAVA,
                     {"-XX:+UseSerialGC", "-Xmx256m"},
                     {"cache=0.92", "rate=4000", "seconds=25"},
                     "GcSpiralService",
                     "gcTimeLimit=0"},
                    std::chrono::seconds(100)}),
    [](const testing::TestParamInfo<HealthyCase>& info) { return std::string(info.param.name); });

// javac on a large generated source: a short burst of collections in a young heap.
TEST(GcHealthy, JavacCompilingALargeFile) {
    TempDir work;
    std::string source = work.path() + "/Large.java";
    {
        std::ofstream out(source);
        out << "public class Large {\n";
        for (int i = 0; i < 4000; ++i) {
            out << "  static String m" << i << "(int x) { String s = \"v\" + x; for (int j = 0; j < " << i % 7
                << "; j++) s += j; return s + java.util.List.of(" << i << ", x).size(); }\n";
        }
        out << "}\n";
    }
    std::string javac = std::string(OOMSENTRY_JAVA).substr(0, std::string(OOMSENTRY_JAVA).rfind('/')) + "/javac";
    Installation where = build_tree();
    Command command{.argv = {javac, "-J-XX:+UsePerfData", "-J-Xcheck:jni", "-J-agentpath:" + where.agent, "-d",
                             work.path(), source},
                    .cwd = work.path(),
                    .timeout = std::chrono::seconds(120)};
    Outcome run = oomsentry::jvmtest::run(command);
    EXPECT_FALSE(run.timed_out) << run.err;
    EXPECT_EQ(run.exit_code(), 0) << "status " << run.status << "\n" << run.err;
    EXPECT_EQ(run.err.find(any_event), std::string::npos) << run.err;
    EXPECT_TRUE(std::ifstream(work.path() + "/Large.class").good());
}

}  // namespace
}  // namespace oomsentry::jvmtest
