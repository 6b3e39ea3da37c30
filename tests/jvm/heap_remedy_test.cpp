// The heap hint names what raises the heap's max: -Xmx where it was given, the
// container's memory where the JVM sized the heap from it.

#include <gtest/gtest.h>
#include <signal.h>

#include "agent_lines.hpp"
#include "jvm_runner.hpp"
#include "memory_cgroup.hpp"

namespace oomsentry::jvmtest {
namespace {

const std::string heap_hint = "      Hint: Heap memory is over 95% full. To increase it, ";

TEST(HeapRemedy, AMaxHeapGivenWithXmxNamesXmx) {
    struct Case {
        const char* how;
        std::vector<std::string> flags;
        std::vector<std::string> env;
    };
    const Case cases[] = {
        {"on the command line", {"-Xmx64m"}, {}},
        // The JVM reads the variable as options of its own: the same origin for the hint.
        {"in JAVA_TOOL_OPTIONS", {}, {"JAVA_TOOL_OPTIONS=-Xmx64m"}},
    };
    Installation where = build_tree();
    for (const auto& c : cases) {
        Command command;
        command.argv = launcher_argv(OOMSENTRY_JAVA);
        command.argv.insert(command.argv.end(), {"-Xshare:auto", "-XX:-UsePerfData", "-agentpath:" + where.agent + "=",
                                                 "-Xcheck:jni", "-XX:+UseSerialGC"});
        command.argv.insert(command.argv.end(), c.flags.begin(), c.flags.end());
        command.argv.insert(command.argv.end(), {"-cp", where.classes, "HeapExhaustion"});
        command.env = c.env;
        command.timeout = killing_run_timeout;
        Outcome run = jvmtest::run(command);
        EXPECT_TRUE(run.killed_by(SIGKILL)) << c.how << ": status " << run.status << "\n" << run.err;
        EXPECT_TRUE(jni_check_warnings(run).empty()) << c.how << "\n" << run.err << run.out;
        auto heap = line_starting_with(run.out, "   Heap memory: ");
        ASSERT_TRUE(heap) << c.how << "\n" << run.out;
        // The serial collector's max leaves out a survivor space.
        long long max = std::stoll(heap->substr(heap->rfind(", max ") + 6));
        EXPECT_LE(max, 64ll << 20) << c.how << ": " << *heap;
        EXPECT_GE(max, 56ll << 20) << c.how << ": " << *heap;
        auto hint = line_starting_with(run.out, heap_hint);
        ASSERT_TRUE(hint) << c.how << "\n" << run.out;
        EXPECT_EQ(*hint, heap_hint + "raise -Xmx (-XX:MaxHeapSize), which set it.") << c.how;
    }
}

TEST(HeapRemedy, AHeapSizedFromTheContainersLimitNamesTheContainersMemory) {
    std::string why_not;
    auto cgroup = MemoryCgroup::create(std::uint64_t{256} << 20, why_not);
    if (!cgroup) GTEST_SKIP() << why_not;
    Installation where = build_tree();
    Command command;
    command.argv = cgroup->wrap({OOMSENTRY_JAVA, "-Xshare:auto", "-XX:-UsePerfData", "-agentpath:" + where.agent + "=",
                                 "-XX:+UseSerialGC", "-XX:MaxRAMPercentage=25", "-cp", where.classes, "HeapExhaustion"});
    command.timeout = killing_run_timeout;
    Outcome run = jvmtest::run(command);
    EXPECT_TRUE(run.killed_by(SIGKILL)) << "status " << run.status << "\n" << run.err;
    EXPECT_TRUE(appear_in_order(run.err, {heap_event, count_line(1, 0)})) << run.err;
    EXPECT_EQ(cgroup->oom_kills(), 0u);
    auto hint = line_starting_with(run.out, heap_hint);
    ASSERT_TRUE(hint) << run.out;
    EXPECT_EQ(*hint, heap_hint +
                         "increase the container's memory limit, which the JVM sized the heap from (or set -Xmx or "
                         "-XX:MaxRAMPercentage).");
    // A share of the 256 MiB limit (a memory this small gets MinRAMPercentage's
    // half), not of the machine's memory.
    auto heap = line_starting_with(run.out, "   Heap memory: ");
    ASSERT_TRUE(heap);
    EXPECT_LE(std::stoll(heap->substr(heap->rfind(", max ") + 6)), 128ll << 20) << *heap;
}

}  // namespace
}  // namespace oomsentry::jvmtest
