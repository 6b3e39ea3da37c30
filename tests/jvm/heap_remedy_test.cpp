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
    Outcome run = run_java({.main_class = "HeapExhaustion",
                            .agent_options = "",
                            .jvm_flags = {"-Xcheck:jni", "-XX:+UseSerialGC", "-Xmx64m"},
                            .timeout = killing_run_timeout});
    EXPECT_TRUE(run.killed_by(SIGKILL)) << "status " << run.status << "\n" << run.err;
    EXPECT_TRUE(jni_check_warnings(run).empty()) << run.err << run.out;
    auto hint = line_starting_with(run.out, heap_hint);
    ASSERT_TRUE(hint) << run.out;
    EXPECT_EQ(*hint, heap_hint + "raise -Xmx (-XX:MaxHeapSize), which set it.");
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
