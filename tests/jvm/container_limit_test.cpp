// The container's memory limit on a real kernel: a JVM whose memory outside the
// heap grows toward its cgroup's limit is ended by the agent, with the
// evidence, before the kernel's OOM killer; page cache alone is left alone.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>

#include "agent_lines.hpp"
#include "jvm_runner.hpp"
#include "memory_cgroup.hpp"

namespace oomsentry::jvmtest {
namespace {

constexpr std::uint64_t MIB = 1024 * 1024;
constexpr std::uint64_t LIMIT = 320 * MIB;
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
    std::string java;
    MemoryCgroup::Version version = MemoryCgroup::Version::V1;
    std::vector<std::string> flags = {};
};

void PrintTo(const Growth& g, std::ostream* os) { *os << g.name; }

class ContainerGrowth : public testing::TestWithParam<Growth> {};

// Fast up to 75% of the limit, then 4 MB/s: about the rate of the measured
// leaks, which leaves the kernel 8 s after the 90% line, while the agent needs
// the evidence's time and the kill sequence's 5 s.
TEST_P(ContainerGrowth, IsEndedByTheAgentWithTheEvidenceBeforeTheKernelKills) {
    const Growth& growth = GetParam();
    if (access(growth.java.c_str(), X_OK) != 0) GTEST_SKIP() << "no " << growth.java << " on this machine";
    std::string why_not;
    auto cgroup = MemoryCgroup::create(LIMIT, why_not, growth.version);
    if (!cgroup) GTEST_SKIP() << why_not;
    TempDir dumps;
    std::vector<std::string> flags{"-Xcheck:jni",
                                   "-Xmx64m",
                                   "-XX:MaxDirectMemorySize=1g",
                                   std::string("-Dgrowth.kind=") + growth.kind,
                                   "-Dgrowth.steps.per.s=4",
                                   "-Dgrowth.usage.file=" + cgroup->usage_file(),
                                   "-Dgrowth.fast.until=" + std::to_string(LIMIT * 3 / 4)};
    flags.insert(flags.end(), growth.flags.begin(), growth.flags.end());
    Command command;
    command.argv = cgroup->wrap(java_command(
        growth.java, "printHeapHistogram=1,heapDumpPath=" + dumps.path() + "/near-the-limit.hprof", flags,
        "NativeGrowth"));
    command.timeout = std::chrono::seconds(120);
    Outcome run = jvmtest::run(command);

    EXPECT_TRUE(run.killed_by(SIGKILL)) << "status " << run.status << "\n" << run.err;
    EXPECT_EQ(cgroup->oom_kills(), 0u) << "the kernel's OOM killer came first\n" << run.err;
    EXPECT_TRUE(appear_in_order(run.err, {container_event, count_line(1, 0), kill_line, kill_line})) << run.out;
    auto first = line_starting_with(run.err, container_event.substr(1));
    ASSERT_TRUE(first);
    EXPECT_NE(first->find("% of its 320 MiB limit, not counting "), std::string::npos) << *first;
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
        // At least the 75% reached fast: 240 buffers of a MiB.
        EXPECT_GT(std::stoul(direct->substr(direct->find("count ") + 6)), 200u) << *direct;
    }
    bool tracked = !growth.flags.empty();
    EXPECT_EQ(run.out.find("\nNative memory tracking:\n") != std::string::npos, tracked) << run.out;
    if (tracked) {
        auto total = line_starting_with(run.out, "   Total: reserved=");
        EXPECT_TRUE(total) << run.out;
    }
    if (std::string(growth.kind) == "threads") {
        auto threads = line_starting_with(run.out, "   Threads: ");
        EXPECT_GT(std::stoul(threads->substr(12)), 150u) << *threads;
    }
    EXPECT_NE(access((dumps.path() + "/near-the-limit.hprof").c_str(), F_OK), 0) << "no dump is written";
}

INSTANTIATE_TEST_SUITE_P(Kinds, ContainerGrowth,
                         testing::Values(Growth{"DirectBuffers", "direct", OOMSENTRY_JAVA},
                                         Growth{"UnsafeAllocateMemory", "unsafe", OOMSENTRY_JAVA},
                                         Growth{"ThreadStacks", "threads", OOMSENTRY_JAVA},
                                         Growth{"DirectBuffersJdk25", "direct", JDK25},
                                         Growth{"ThreadStacksJdk25", "threads", JDK25},
                                         Growth{"DirectBuffersCgroupV2", "direct", OOMSENTRY_JAVA,
                                                MemoryCgroup::Version::V2},
                                         Growth{"DirectBuffersWithNativeMemoryTracking", "direct", OOMSENTRY_JAVA,
                                                MemoryCgroup::Version::V1, {"-XX:NativeMemoryTracking=summary"}}),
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
