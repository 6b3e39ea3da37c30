// The evidence of a JVM that runs out of heap as it starts, before the agent's
// warm-up has run: a cache that leaks from the first line and a program that
// fills its heap with 1 MiB arrays at once, under each collector of JDK 17 and
// of JDK 25. The histogram, a complete dump and the whole report, every time.

#include <gtest/gtest.h>

#include <charconv>
#include <unistd.h>

#include "hprof_walker.hpp"
#include "robustness_support.hpp"

namespace oomsentry::jvmtest {
namespace {

const std::string jdk25_java = "/usr/lib/jvm/temurin-25-jdk-amd64/bin/java";

struct StartCase {
    const char* name;
    std::string java;
    std::string program;
    std::vector<std::string> flags;
};

void PrintTo(const StartCase& c, std::ostream* os) { *os << c.name; }

// Seconds of the JVM's uptime at which it posted its first event, from its
// own log line "[0.215s][error][jvmti] Posting Resource Exhausted event: ...".
std::optional<double> first_event_uptime(const std::string& out) {
    std::size_t at = out.find(jvm_posted_event);
    if (at == std::string::npos) return std::nullopt;
    std::size_t line = out.rfind('\n', at);
    line = line == std::string::npos ? 0 : line + 1;
    if (out.compare(line, 1, "[") != 0) return std::nullopt;
    double seconds = 0;
    auto [end, error] = std::from_chars(out.data() + line + 1, out.data() + at, seconds);
    if (error != std::errc() || *end != 's') return std::nullopt;
    return seconds;
}

// Runs the program with the histogram and a dump, the report at its default,
// and checks the whole evidence of one event and both kills.
Outcome expect_whole_evidence(const StartCase& c, std::vector<std::string> extra_flags = {}) {
    if (access(c.java.c_str(), X_OK) != 0) {
        ADD_FAILURE() << "no launcher " << c.java;
        return {};
    }
    TempDir work;
    JavaLaunch launch{.java = c.java,
                      .agent_options = "printHeapHistogram=1,heapDumpPath=dumps/h-%s.hprof",
                      .jvm_flags = c.flags,
                      .main_class = c.program};
    launch.jvm_flags.push_back("-Xcheck:jni");
    launch.jvm_flags.insert(launch.jvm_flags.end(), extra_flags.begin(), extra_flags.end());
    Outcome run = oomsentry::jvmtest::run(
        Command{.argv = java_argv(launch), .cwd = work.path(), .timeout = killing_run_timeout});

    expect_killed_after_one_event(run, heap_event);
    EXPECT_EQ(run.err.find("ERROR:"), std::string::npos) << run.err << "\nstdout:\n" << run.out;
    std::string dumps = work.path() + "/dumps";
    std::vector<std::string> files = files_in(dumps);
    EXPECT_EQ(files.size(), 1u) << "stdout:\n" << run.out << "\nstderr:\n" << run.err;
    if (files.size() != 1) return run;
    std::string dump = dumps + "/" + files[0];
    std::ifstream in(dump, std::ios::binary);
    HprofWalk walk = walk_hprof(in);
    EXPECT_TRUE(walk.complete) << dump << ": " << walk.problem;
    EXPECT_TRUE(appear_in_order(run.out, {histogram_header, dump_written + "\"" + dump + "\"\n", memory_report_header,
                                          "   Heap memory: init ", "   Non-heap memory: init ",
                                          "\nMemory pool usage:\n", thread_dump}));
    EXPECT_EQ(crash_logs(work.path()), std::vector<std::string>{});
    EXPECT_EQ(jni_check_warnings(run), std::vector<std::string>{}) << run.out;
    return run;
}

class FromTheStart : public testing::TestWithParam<StartCase> {};

TEST_P(FromTheStart, GivesTheHistogramACompleteDumpAndTheWholeReport) {
    const StartCase& c = GetParam();
    if (c.java == jdk25_java && access(c.java.c_str(), X_OK) != 0) GTEST_SKIP() << "JDK 25 absent: no " << c.java;
    expect_whole_evidence(c);
}

const std::vector<std::string> leak_now = {"-Xmx128m", "-Dcache.leak.now=true"};

std::vector<std::string> with(std::vector<std::string> flags, const std::string& collector) {
    flags.insert(flags.begin(), collector);
    return flags;
}

// JDK 17's Shenandoah keeps collecting for minutes before it gives up on the
// cache (about 1 MiB of progress a second at -Xmx128m): that JVM never gets to
// the event. JDK 25's gives up within seconds, so its case stands in.
INSTANTIATE_TEST_SUITE_P(
    Collectors, FromTheStart,
    testing::Values(
        StartCase{"CacheLeakSerial", OOMSENTRY_JAVA, "CacheLeak", with(leak_now, "-XX:+UseSerialGC")},
        StartCase{"CacheLeakParallel", OOMSENTRY_JAVA, "CacheLeak", with(leak_now, "-XX:+UseParallelGC")},
        StartCase{"CacheLeakG1", OOMSENTRY_JAVA, "CacheLeak", with(leak_now, "-XX:+UseG1GC")},
        StartCase{"CacheLeakZ", OOMSENTRY_JAVA, "CacheLeak", with(leak_now, "-XX:+UseZGC")},
        StartCase{"ArraysSerial", OOMSENTRY_JAVA, "HeapExhaustion", {"-XX:+UseSerialGC", "-Xmx64m"}},
        StartCase{"ArraysParallel", OOMSENTRY_JAVA, "HeapExhaustion", {"-XX:+UseParallelGC", "-Xmx64m"}},
        StartCase{"ArraysG1", OOMSENTRY_JAVA, "HeapExhaustion", {"-XX:+UseG1GC", "-Xmx64m"}},
        StartCase{"ArraysZ", OOMSENTRY_JAVA, "HeapExhaustion", {"-XX:+UseZGC", "-Xmx64m"}},
        StartCase{"ArraysShenandoah", OOMSENTRY_JAVA, "HeapExhaustion", {"-XX:+UseShenandoahGC", "-Xmx64m"}},
        StartCase{"Jdk25CacheLeakG1", jdk25_java, "CacheLeak", with(leak_now, "-XX:+UseG1GC")},
        StartCase{"Jdk25CacheLeakZ", jdk25_java, "CacheLeak", with(leak_now, "-XX:+UseZGC")},
        StartCase{"Jdk25CacheLeakShenandoah", jdk25_java, "CacheLeak", with(leak_now, "-XX:+UseShenandoahGC")},
        StartCase{"Jdk25ArraysG1", jdk25_java, "HeapExhaustion", {"-XX:+UseG1GC", "-Xmx64m"}},
        StartCase{"Jdk25ArraysZ", jdk25_java, "HeapExhaustion", {"-XX:+UseZGC", "-Xmx64m"}}),
    [](const auto& info) { return std::string(info.param.name); });

// The whole heap taken in the JVM's first tenth of a second or so, well inside
// the half second before the warm-up starts: only the early reserve is there.
TEST(BeforeTheWarmUp, AHeapFullWithinItsFirstMomentsStillGivesTheWholeEvidence) {
    Outcome run = expect_whole_evidence({"Early", OOMSENTRY_JAVA, "HeapExhaustion", {"-XX:+UseSerialGC", "-Xmx32m"}});
    std::optional<double> uptime = first_event_uptime(run.out);
    ASSERT_TRUE(uptime) << run.out;
    // The warm-up's delay counts from VMInit, which comes after the uptime's
    // start. A machine too busy to fill 32 MB within it leaves the case
    // untested (its evidence was checked all the same), not failed.
    if (*uptime >= 0.5) GTEST_SKIP() << "the heap ran out " << *uptime << " s in, after the warm-up's delay";
}

}  // namespace
}  // namespace oomsentry::jvmtest
