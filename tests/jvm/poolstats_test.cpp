// The memory usage report in a real JVM, for the areas that run out.

#include <gtest/gtest.h>
#include <signal.h>

#include "agent_lines.hpp"
#include "jvm_runner.hpp"
#include "memory_report.hpp"

namespace oomsentry::jvmtest {
namespace {

struct ExhaustedArea {
    const char* name;
    std::string program;
    std::vector<std::string> flags;
    std::string event;
    std::string area;  // the report line of the exhausted area
    int64_t limit;     // the size the flags give it; the JVM may report a little less
};

void PrintTo(const ExhaustedArea& c, std::ostream* os) { *os << c.name; }

class MemoryReport : public testing::TestWithParam<ExhaustedArea> {};

TEST_P(MemoryReport, ShowsTheExhaustedAreaAtItsLimitWithTheDueHints) {
    const ExhaustedArea& area = GetParam();
    std::vector<std::string> flags = {"-XX:+UseSerialGC"};
    flags.insert(flags.end(), area.flags.begin(), area.flags.end());
    Outcome run = run_java({.main_class = area.program,
                            .agent_options = "",
                            .jvm_flags = flags,
                            .timeout = killing_run_timeout});

    EXPECT_TRUE(run.killed_by(SIGKILL)) << "status " << run.status << "\n" << run.err;
    EXPECT_TRUE(appear_in_order(run.err, {area.event, count_line(1, 0), kill_line, kill_line}));
    EXPECT_EQ(run.err.find("ERROR"), std::string::npos) << run.err;
    ASSERT_TRUE(appear_in_order(run.out, {"\nMemory usage:\n", "   Heap memory: ", "   Non-heap memory: ",
                                          "\nMemory pool usage:\n", thread_dump}));

    std::vector<UsageLine> lines = usage_lines(run.out);
    const UsageLine* exhausted = find_area(lines, area.area);
    ASSERT_NE(exhausted, nullptr) << run.out;
    EXPECT_LE(exhausted->max, area.limit);
    EXPECT_GT(exhausted->max, area.limit * 9 / 10);
    EXPECT_LE(exhausted->used, exhausted->committed);
    EXPECT_LE(exhausted->committed, exhausted->max);
    EXPECT_TRUE(hints_are_where_due(lines)) << run.out;
    EXPECT_NE(find_area(lines, "Tenured Gen"), nullptr) << "pool lines missing:\n" << run.out;
}

INSTANTIATE_TEST_SUITE_P(
    Areas, MemoryReport,
    testing::Values(ExhaustedArea{"Heap", "HeapExhaustion", {"-Xmx64m"}, heap_event, "Heap memory", 64 << 20},
                    ExhaustedArea{"Metaspace",
                                  "MetaspaceExhaustion",
                                  {"-Xmx64m", "-XX:MaxMetaspaceSize=16m"},
                                  "\nResource exhaustion event.\n",
                                  "Metaspace",
                                  16 << 20}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(MemoryReportTurnedOff, LeavesOnlyTheKills) {
    Outcome run = run_java({.main_class = "HeapExhaustion",
                            .agent_options = "printMemoryUsage=0",
                            .jvm_flags = {"-Xmx32m", "-XX:+UseSerialGC"},
                            .timeout = killing_run_timeout});

    EXPECT_TRUE(run.killed_by(SIGKILL)) << "status " << run.status << "\n" << run.err;
    EXPECT_TRUE(appear_in_order(run.err, {heap_event, count_line(1, 0), kill_line, kill_line}));
    EXPECT_TRUE(appear_in_order(run.out, {thread_dump}));
    EXPECT_EQ(run.out.find("Memory usage:"), std::string::npos) << run.out;
    EXPECT_EQ(run.out.find("Memory pool usage:"), std::string::npos) << run.out;
}

}  // namespace
}  // namespace oomsentry::jvmtest
