// The GC spiral: a JVM whose live set has grown to nearly its whole heap
// collects back to back without ever throwing, and the agent ends it with the
// evidence; healthy JVMs that collect hard, or are full but quiet, run on.

#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <cmath>
#include <functional>
#include <iterator>
#include <sstream>
#include <regex>

#include "busy_loops.hpp"
#include "gc_log.hpp"
#include "robustness_support.hpp"

namespace oomsentry::jvmtest {
namespace {

inline const std::string jdk25_java = "/usr/lib/jvm/temurin-25-jdk-amd64/bin/java";
inline const std::string spiral_event = "\nResource exhaustion event: the JVM spent ";

// Where the JVM runs: wherever the machine has room, on two cores of its own,
// or on two cores that eight busy loops also want (a CPU limit, noisy
// neighbours: what production has).
enum class Cores { Any, Two, TwoBesideBusyLoops };

struct Load {
    std::string java;
    std::vector<std::string> flags;
    std::vector<std::string> args;  // of GcSpiralService, or the program's own
    std::string main_class = "GcSpiralService";
    std::string agent_options = "";
    Cores cores = Cores::Any;
};

// The watch reads the counters the JVM shares, which the harness turns off by
// default; two GC threads keep the runs side by side from crowding the machine.
// With gc_log, the JVM's -Xlog:gc of the run (in a file of its own: written
// to a stream, its lines come in pieces between the agent's).
Outcome run_load(const std::string& name, const Load& load, std::chrono::seconds timeout,
                 std::string* gc_log = nullptr) {
    TempDir work;
    std::vector<std::string> flags = {"-XX:+UsePerfData", "-XX:ParallelGCThreads=2", "-Xcheck:jni"};
    if (gc_log) flags.push_back("-Xlog:gc:file=" + work.path() + "/gc.log");
    flags.insert(flags.end(), load.flags.begin(), load.flags.end());
    std::vector<std::string> argv = java_argv(
        {.java = load.java, .agent_options = load.agent_options, .jvm_flags = flags, .main_class = load.main_class});
    argv.insert(argv.end(), load.args.begin(), load.args.end());
    std::optional<BusyLoops> busy;
    if (load.cores != Cores::Any) {
        std::vector<int> cores = two_cores_for(name);
        std::string list = std::to_string(cores[0]) + "," + std::to_string(cores[1]);
        argv.insert(argv.begin(), {"/usr/bin/taskset", "-c", list});
        if (load.cores == Cores::TwoBesideBusyLoops) busy.emplace(8, cores);
    }
    Outcome outcome = run(Command{.argv = argv, .cwd = work.path(), .timeout = timeout});
    if (gc_log) {
        std::ifstream file(work.path() + "/gc.log");
        *gc_log = std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    }
    return outcome;
}

// What -Xlog:gc (to standard error) says each collection left, at which
// second of uptime, in percent of the heap: after each of ZGC's cycles
// (JDK 17), after each of Serial's full collections.
struct LoggedFill {
    double at;
    double percent;
};
std::vector<LoggedFill> logged_fills(const std::string& err) {
    std::vector<LoggedFill> fills;
    const std::string stamp = R"(\[([0-9.]+)s\]\[info\]\[gc *\] GC\([0-9]+\) )";
    std::regex cycle(stamp + R"(Garbage Collection \(.*\) [0-9]+M\([0-9]+%\)->[0-9]+M\(([0-9]+)%\))");
    std::regex full(stamp + R"(Pause Full \(.*\) [0-9]+M->([0-9]+)M\(([0-9]+)M\) .*)");
    std::istringstream lines(err);
    std::string line;
    while (std::getline(lines, line)) {
        std::smatch m;
        if (std::regex_match(line, m, cycle)) {
            fills.push_back({std::stod(m[1]), std::stod(m[2])});
        } else if (std::regex_match(line, m, full)) {
            fills.push_back({std::stod(m[1]), 100.0 * std::stod(m[2]) / std::stod(m[3])});
        }
    }
    return fills;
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
    std::string start_mark;   // the program's line when the heap is as full as it gets
};

void PrintTo(const SpiralCase& c, std::ostream* os) { *os << c.name; }

class GcSpiral : public testing::TestWithParam<SpiralCase> {};

// How long a GcSpiralService run serves before its clean exit.
std::chrono::seconds program_seconds(const Load& load) {
    for (const std::string& arg : load.args) {
        if (arg.starts_with("seconds=")) return std::chrono::seconds(std::stol(arg.substr(8)));
    }
    return std::chrono::seconds(300);
}

// A run that spirals from its first second may still reach the limits late on
// a slow JVM (emulated, 87 s in): it must serve on long past that, or its own
// clean exit can come between the agent's two signals.
const std::string spiral_from_start_seconds = "seconds=" + std::to_string(120 * OOMSENTRY_RUN_TIME_SCALE);

// The -Xmx of a run, in MB.
double max_heap_mb(const Load& load) {
    for (const std::string& flag : load.flags) {
        if (!flag.starts_with("-Xmx")) continue;
        double figure = std::stod(flag.substr(4));
        char unit = flag.back();
        return unit == 'g' ? figure * 1024 : unit == 'k' ? figure / 1024 : figure;
    }
    return 0;
}

// The watch's default limits, and the margin by which the log must pass them
// before a run counts as a spiral the watch must see: its window's edges and
// the log's figures differ from the counters' by a few points.
constexpr double TIME_LIMIT = 80, HEAP_LIMIT = 90, MARGIN = 4;

double excess(const LoggedWindow& window) {
    return std::min(window.time_percent - TIME_LIMIT, window.lowest_percent.value_or(0) - HEAP_LIMIT);
}

TEST_P(GcSpiral, EndsTheJvmWithTheEvidenceBeforeTheJvmWould) {
    const SpiralCase& c = GetParam();
    if (!installed(c.load.java)) GTEST_SKIP() << c.load.java << " is not installed";
    Load load = c.load;
    load.agent_options = "printHeapHistogram=1,heapHistogramMaxEntries=5";
    if (!c.load.agent_options.empty()) load.agent_options += "," + c.load.agent_options;
    std::string gc_log;
    Outcome run = run_load(c.name, load, program_seconds(c.load) + std::chrono::seconds(30), &gc_log);
    const double window_s = c.load.agent_options.find("gcWindow=10") != std::string::npos ? 10 : 30;
    const std::vector<LoggedCollection> log = logged_collections(gc_log, max_heap_mb(c.load));

    // The verdict follows the JVM's own log: the watch must end a run that
    // spent a whole window past both limits before the JVM threw, and leave
    // alone one that did not.
    const bool watch_acted = run.err.find(spiral_event) != std::string::npos;
    if (!watch_acted) {
        std::smatch posted;
        bool jvm_threw = std::regex_search(
            run.out, posted, std::regex("\\[([0-9.]+)s\\]\\[error\\]\\[jvmti\\] " + jvm_posted_event));
        double until = jvm_threw ? std::stod(posted[1]) : log.empty() ? 0 : log.back().at;
        auto closest = closest_to_spiral(logged_windows(log, window_s, until), TIME_LIMIT, HEAP_LIMIT);
        ASSERT_TRUE(!closest || excess(*closest) < MARGIN)
            << "the GC log shows a spiral the watch did not end (" << describe(closest) << ")\n" << gc_log;
        if (jvm_threw) {
            // The agent must then end it with the evidence on that event.
            expect_killed_after_one_event(run, heap_event);
            EXPECT_TRUE(appear_in_order(run.out, {histogram_header, memory_report_header, thread_dump}));
        } else {
            EXPECT_EQ(run.exit_code(), 0) << "status " << run.status << "\n" << run.err;
            EXPECT_EQ(run.err.find(any_event), std::string::npos) << run.err;
        }
        EXPECT_EQ(run.err.find("ERROR"), std::string::npos) << run.err;
        GTEST_SKIP() << "no spiral on this machine in this run before "
                     << (jvm_threw ? "the JVM threw" : "its end") << ": its GC log's closest window "
                     << describe(closest);
    }
    expect_killed_after_one_event(run, spiral_event);
    EXPECT_EQ(run.err.find("ERROR"), std::string::npos) << run.err;
    // The thread dump is not asked for: it needs a safepoint, which collections
    // back to back on a loaded machine can hold past the 5 s pause.
    EXPECT_TRUE(appear_in_order(run.out, {histogram_header, memory_report_header, "   Heap memory: init "}));
    EXPECT_TRUE(jni_check_warnings(run).empty()) << run.out;

    auto line = line_starting_with(run.err, "Resource exhaustion event: the JVM spent ");
    ASSERT_TRUE(line) << run.err;
    std::smatch figures;
    std::regex form("Resource exhaustion event: the JVM spent ([0-9]+)% of the last (30|10) s collecting garbage, and "
                    "([0-9]+)% of the heap was still in use after it\\.");
    ASSERT_TRUE(std::regex_match(*line, figures, form)) << *line;
    EXPECT_GE(std::stoi(figures[1]), 80) << *line;
    EXPECT_LE(std::stoi(figures[1]), 100) << *line;
    EXPECT_GE(std::stoi(figures[3]), 90) << *line;
    double took = seconds_between(run, c.start_mark, spiral_event);
    // The agent's line in seconds of the JVM's uptime, as the JVM's own log
    // and event have it.
    std::smatch mark;
    ASSERT_TRUE(std::regex_search(run.err, mark, std::regex(c.start_mark + " ([0-9]+) ms"))) << run.err;
    double agent_at = std::stod(mark[1]) / 1000 + took;
    // The JVM's own log agrees: the window before the agent's line came close
    // to both limits (its first second aside, which the watch's samples may
    // not have seen).
    std::optional<LoggedWindow> closest = logged_window(log, agent_at - window_s, window_s, agent_at - window_s + 1);
    ASSERT_TRUE(closest->lowest_percent) << gc_log;
    EXPECT_GT(excess(*closest), -2 * MARGIN) << "the GC log shows no spiral before the watch's line: "
                                             << describe(closest) << "\n" << gc_log;
    // Nor did the watch lag the log: its line came within a few of its polls
    // of the end of the log's first window clearly past both limits. Both in
    // the JVM's uptime, so a slower machine, whose spiral comes later, moves
    // both alike.
    constexpr double POLL_SLACK_S = 10;
    for (const LoggedWindow& window : logged_windows(log, window_s, agent_at)) {
        if (!window.lowest_percent || excess(window) < MARGIN) continue;
        EXPECT_LE(agent_at, window.from + window_s + POLL_SLACK_S)
            << "the GC log shows a spiral " << describe(window) << " long before the watch's line\n" << gc_log;
        break;
    }
    // The JVM's own event may still come while the kill sequence pauses, but
    // not before the agent's.
    std::smatch posted;
    if (std::regex_search(run.out, posted, std::regex("\\[([0-9.]+)s\\]\\[error\\]\\[jvmti\\] " + jvm_posted_event))) {
        EXPECT_LT(agent_at, std::stod(posted[1])) << "the JVM's own event came first:\n" << run.out;
    }
    std::cout << c.name << ": " << *line << " (" << took << " s after \"" << c.start_mark << "\"; the GC log "
              << describe(closest) << ")\n";
}

// The plateaus: the cache evicts at nearly the whole heap, less the agent's
// early reserve (Serial's and Parallel's in the young generation, which no
// collection can free; the rest of the reserve goes back to the cache). Serial on JDK 17 at
// 2,000 requests/s hovers about the time limit, at 4,000 it is well above. The never-evicting
// caches grow by little a request, so that the JVM's own exhaustion comes
// late: 21 s (ZGC) and 55 s (Shenandoah) after the heap filled at the
// earliest, in the runs measured without the agent.
INSTANTIATE_TEST_SUITE_P(
    Collectors, GcSpiral,
    testing::Values(
        SpiralCase{"SerialPlateau",
                   {OOMSENTRY_JAVA, {"-XX:+UseSerialGC", "-Xmx256m"}, {"cache=0.92", "rate=0", "seconds=120"}},
                   "plateau at"},
        SpiralCase{"SerialPlateauJdk25", {jdk25_java, {"-XX:+UseSerialGC", "-Xmx256m"}, {"cache=0.91", "rate=0", "seconds=120"}},
                   "plateau at"},
        SpiralCase{"ParallelPlateau",
                   {OOMSENTRY_JAVA, {"-XX:+UseParallelGC", "-Xmx256m"}, {"cache=0.89", "rate=0", "seconds=120"}},
                   "plateau at"},
        SpiralCase{"G1PlateauJdk25", {jdk25_java, {"-XX:+UseG1GC", "-Xmx256m"}, {"cache=0.97", "rate=0", "seconds=120"}},
                   "plateau at"},
        SpiralCase{"ShenandoahNeverEvicting",
                   {OOMSENTRY_JAVA,
                    {"-XX:+UseShenandoahGC", "-Xmx256m"},
                    {"evict=0", "cache=0.97", "kept=512", "seconds=120"}},
                   "prefilled at"},
        // ZGC's leak throws 19-50 s after the fill, before the default 30 s
        // window can fill (the agent then ends it on the JVM's own event):
        // over a 10 s window the watch mostly comes first, but not always
        // (10 of 22 side by side on an idle machine threw first: the cycles'
        // share climbs to 80% only in the last seconds). Its bound allows the
        // 24 s the leak (256 KB/s) takes to fill the 6 MiB of the reserve
        // that the collector gives back. At half the offered
        // rate: ZGC short of CPU beside other JVMs threw within even that at
        // the full rate.
        SpiralCase{"ZgcNeverEvictingJdk25",
                   {jdk25_java,
                    {"-XX:+UseZGC", "-Xmx256m"},
                    {"evict=0", "cache=0.95", "kept=256", "rate=1000", "seconds=120"},
                    "GcSpiralService",
                    "gcWindow=10"},
                   "prefilled at"},
        // Loaded to 92% at start-up, before the agent's warm-up, then
        // replacing entries at full speed: collecting nearly all the time
        // from the first second, and never again under half full.
        SpiralCase{"SerialLoadedAtStartUp",
                   {OOMSENTRY_JAVA,
                    {"-XX:+UseSerialGC", "-Xmx128m"},
                    {"cache=0.92", "rate=0", "wait=0", "kept=65536", spiral_from_start_seconds}},
                   "prefilled at"},
        SpiralCase{"ParallelLoadedAtStartUp",
                   {OOMSENTRY_JAVA,
                    {"-XX:+UseParallelGC", "-Xmx128m"},
                    {"cache=0.92", "rate=0", "wait=0", "kept=65536", spiral_from_start_seconds}},
                   "prefilled at"},
        SpiralCase{"G1LoadedAtStartUp",
                   {OOMSENTRY_JAVA,
                    {"-XX:+UseG1GC", "-Xmx128m"},
                    {"cache=0.93", "rate=0", "wait=0", "kept=65536", spiral_from_start_seconds}},
                   "prefilled at"},
        // The cache filled at full speed from the start: half the heap
        // within half a second.
        SpiralCase{"SerialFastFilledCache",
                   {OOMSENTRY_JAVA,
                    {"-XX:+UseSerialGC", "-Xmx128m"},
                    {"cache=0.93", "rate=0", "wait=0", "seconds=120"}},
                   "plateau at"},
        // Degenerated and full collections back to back, the heap at 122 of
        // 128 MB: with the agent and its watch off, still no event of the
        // JVM's own after 150 s. Entries of 512 bytes filled the last room
        // faster: on an idle machine the JVM, its heap the agent's reserve
        // smaller, threw 29 s in, before a 30 s window could fill.
        SpiralCase{"ShenandoahNeverEvictingSmallHeap",
                   {OOMSENTRY_JAVA,
                    {"-XX:+UseShenandoahGC", "-Xmx128m"},
                    {"evict=0", "cache=0.97", "kept=256", "seconds=150"}},
                   "prefilled at"}),
    [](const testing::TestParamInfo<SpiralCase>& info) { return std::string(info.param.name); });

// The line's figure is what the JVM itself reports a collection left: with
// limits that fire at the first window, it must be one of -Xlog:gc's
// after-collection figures over that window, and no lower than their least
// by more than a few points (the window's edges are read a period apart). A concurrent collector's
// heap read at a sampling instant holds what was allocated since its cycle
// began, and reads far fuller.
struct FillCase {
    const char* name;
    Load load;
};

void PrintTo(const FillCase& c, std::ostream* os) { *os << c.name; }

class GcSpiralFill : public testing::TestWithParam<FillCase> {};

TEST_P(GcSpiralFill, IsWhatTheJvmLogsACollectionLeft) {
    const FillCase& c = GetParam();
    Load load = c.load;
    // The first window holds the cache's filling: its event is counted, and
    // the second, over the cache at its plateau, ends the JVM.
    load.agent_options = "gcTimeLimit=1,gcHeapLimit=0,gcWindow=10,count=1,printHeapHistogram=0,printMemoryUsage=0";
    load.flags.push_back("-Xlog:gc,gc+heap=info:stderr");
    Outcome run = run_load(c.name, load, std::chrono::seconds(120));
    auto first = run.err.find(spiral_event);
    ASSERT_NE(first, std::string::npos) << run.err;
    auto event = run.err.find(spiral_event, first + 1);
    ASSERT_NE(event, std::string::npos) << run.err;
    auto line = line_starting_with(run.err.substr(event), "Resource exhaustion event: the JVM spent ");
    ASSERT_TRUE(line) << run.err;
    std::smatch figures;
    ASSERT_TRUE(std::regex_search(*line, figures, std::regex("and ([0-9]+)% of the heap"))) << *line;
    double reported = std::stod(figures[1]);

    std::vector<LoggedFill> fills = logged_fills(run.err.substr(0, event));
    ASSERT_GE(fills.size(), 3u) << run.err;
    double now = fills.back().at;
    auto lowest_since = [&](double from) {
        double lowest = 100;
        for (const LoggedFill& fill : fills) {
            if (fill.at >= from) lowest = std::min(lowest, fill.percent);
        }
        return lowest;
    };
    EXPECT_GE(reported, std::floor(lowest_since(now - 11)) - 3) << *line << "\n" << run.err;
    // The watch looks every 200 ms; where cycles come faster it sees only the
    // last of them, so its least may lie above the log's least, but it is a
    // figure that some collection of the window left.
    bool logged = std::any_of(fills.begin(), fills.end(), [&](const LoggedFill& fill) {
        return fill.at >= now - 11 && std::abs(fill.percent - reported) <= 2;
    });
    EXPECT_TRUE(logged) << *line << "\n" << run.err;
    std::cout << c.name << ": " << *line << " (-Xlog:gc: lowest " << lowest_since(now - 10) << "%)\n";
}

INSTANTIATE_TEST_SUITE_P(
    Collectors, GcSpiralFill,
    testing::Values(FillCase{"Zgc", {OOMSENTRY_JAVA, {"-XX:+UseZGC", "-Xmx256m"}, {"cache=0.5", "rate=0"}}},
                    FillCase{"ZgcBesideBusyLoops",
                             {OOMSENTRY_JAVA,
                              {"-XX:+UseZGC", "-Xmx256m"},
                              {"cache=0.5", "rate=0"},
                              "GcSpiralService",
                              "",
                              Cores::TwoBesideBusyLoops}},
                    FillCase{"Serial",
                             {OOMSENTRY_JAVA, {"-XX:+UseSerialGC", "-Xmx128m"}, {"cache=0.6", "rate=0"}}}),
    [](const testing::TestParamInfo<FillCase>& info) { return std::string(info.param.name); });

struct HealthyCase {
    std::string name;
    Load load;
    std::chrono::seconds timeout;
};

void PrintTo(const HealthyCase& c, std::ostream* os) { *os << c.name; }

class GcHealthy : public testing::TestWithParam<HealthyCase> {};

TEST_P(GcHealthy, RunsOnUntouched) {
    const HealthyCase& c = GetParam();
    if (!installed(c.load.java)) GTEST_SKIP() << c.load.java << " is not installed";
    std::string gc_log;
    Outcome run = run_load(c.name, c.load, c.timeout, &gc_log);
    EXPECT_EQ(run.err.find(spiral_event), std::string::npos) << run.err;
    // A pass means what it says only where the JVM's own log shows that no
    // window passed both limits: the load was healthy on this machine too.
    if (c.load.agent_options.find("gcTimeLimit=0") == std::string::npos) {
        std::vector<LoggedCollection> log = logged_collections(gc_log, max_heap_mb(c.load));
        auto closest = closest_to_spiral(logged_windows(log, 30, log.empty() ? 0 : log.back().at), TIME_LIMIT,
                                         HEAP_LIMIT);
        EXPECT_TRUE(!closest || excess(*closest) < 0) << "the GC log shows a spiral: " << describe(closest);
        std::cout << c.name << ": the GC log's closest window " << describe(closest) << "\n";
    }
    EXPECT_FALSE(run.timed_out) << run.err;
    EXPECT_EQ(run.exit_code(), 0) << "status " << run.status << "\n" << run.err;
    EXPECT_EQ(run.err.find(any_event), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find("ERROR"), std::string::npos) << run.err;
    EXPECT_TRUE(jni_check_warnings(run).empty()) << run.out;
}

// A cache at half and at three quarters of the heap, and no limit on the
// requests: collecting back to back, with the live set well below the max.
// Each once on two cores of its own and once beside eight busy loops on them.
std::vector<HealthyCase> service_matrix() {
    struct Collector {
        const char* name;
        std::string java;
        const char* flag;
    };
    std::vector<HealthyCase> cases;
    for (const Collector& collector : {Collector{"Zgc", OOMSENTRY_JAVA, "-XX:+UseZGC"},
                                       Collector{"ZgcJdk25", jdk25_java, "-XX:+UseZGC"},
                                       Collector{"Shenandoah", OOMSENTRY_JAVA, "-XX:+UseShenandoahGC"},
                                       Collector{"ShenandoahJdk25", jdk25_java, "-XX:+UseShenandoahGC"},
                                       Collector{"G1", OOMSENTRY_JAVA, "-XX:+UseG1GC"},
                                       Collector{"Parallel", OOMSENTRY_JAVA, "-XX:+UseParallelGC"}}) {
        for (auto [cache, percent] : {std::pair{"0.5", "50"}, std::pair{"0.75", "75"}}) {
            for (Cores cores : {Cores::Two, Cores::TwoBesideBusyLoops}) {
                cases.push_back(HealthyCase{std::string(collector.name) + "Cache" + percent +
                                                (cores == Cores::Two ? "TwoCores" : "BesideBusyLoops"),
                                            {collector.java,
                                             {collector.flag, "-Xmx256m"},
                                             {std::string("cache=") + cache, "rate=0", "seconds=60"},
                                             "GcSpiralService",
                                             "",
                                             cores},
                                            std::chrono::seconds(150)});
            }
        }
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Services, GcHealthy, testing::ValuesIn(service_matrix()),
                         [](const testing::TestParamInfo<HealthyCase>& info) { return info.param.name; });

INSTANTIATE_TEST_SUITE_P(
    Loads, GcHealthy,
    testing::Values(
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
                     {"cache=0.92", "rate=0", "seconds=25"},
                     "GcSpiralService",
                     "gcTimeLimit=0"},
                    std::chrono::seconds(100)}),
    [](const testing::TestParamInfo<HealthyCase>& info) { return info.param.name; });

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
