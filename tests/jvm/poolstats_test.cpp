// The memory usage report in a real JVM, for the areas that run out.

#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <iterator>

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
    std::string summary_event;  // the termination log's line of the event
    int64_t limit;     // the size the flags give it; the JVM may report a little less
    bool heap_ran_out;  // what the event's flags say
};

void PrintTo(const ExhaustedArea& c, std::ostream* os) { *os << c.name; }

class MemoryReport : public testing::TestWithParam<ExhaustedArea> {};

TEST_P(MemoryReport, ShowsTheExhaustedAreaAtItsLimitWithTheDueHints) {
    const ExhaustedArea& area = GetParam();
    std::vector<std::string> flags = {"-XX:+UseSerialGC"};
    flags.insert(flags.end(), area.flags.begin(), area.flags.end());
    TempDir dir;
    Outcome run = run_java({.main_class = area.program,
                            .agent_options = "terminationLog=" + dir.path() + "/why",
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
    EXPECT_TRUE(exhausted->hint.has_value()) << "an exhausted area without its hint:\n" << run.out;
    EXPECT_TRUE(hints_are_where_due(lines, area.heap_ran_out)) << run.out;
    EXPECT_NE(find_area(lines, "Tenured Gen"), nullptr) << "pool lines missing:\n" << run.out;

    // The summary says what ran out in the JVM's words, with that area's
    // line and hint rather than the heap's.
    std::ifstream log_file(dir.path() + "/why");
    std::string log((std::istreambuf_iterator<char>(log_file)), std::istreambuf_iterator<char>());
    EXPECT_TRUE(appear_in_order(log, {"oomsentry ended the JVM:\n", area.summary_event, count_line(1, 0),
                                      "   " + area.area + ": init ", "      Hint: " + area.area + " is over "}))
        << log;
    if (area.area != "Heap memory") {
        EXPECT_EQ(log.find("   Heap memory: "), std::string::npos) << log;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Areas, MemoryReport,
    testing::Values(ExhaustedArea{"Heap", "HeapExhaustion", {"-Xmx64m"}, heap_event, "Heap memory",
                                  heap_event.substr(1), 64 << 20, true},
                    // A class loader per class: used stays a small part of
                    // max, while committed reaches it.
                    ExhaustedArea{"Metaspace",
                                  "MetaspaceExhaustion",
                                  {"-Xmx64m", "-XX:MaxMetaspaceSize=16m"},
                                  "\nResource exhaustion event.\n",
                                  "Metaspace",
                                  "Resource exhaustion event: Metaspace.\n",
                                  16 << 20,
                                  false}),
    [](const auto& info) { return std::string(info.param.name); });

class HugeAllocationInAFullyCommittedHeap : public testing::TestWithParam<std::string> {};

// The usual container setting commits the whole heap at start; one request
// larger than the heap fails while the heap is all but empty, and no hint may
// call it full.
TEST_P(HugeAllocationInAFullyCommittedHeap, ShowsTheHeapLineWithoutAHint) {
    Outcome run = run_java({.main_class = "HugeAllocation",
                            .agent_options = "",
                            .jvm_flags = {"-XX:+Use" + GetParam() + "GC", "-Xms256m", "-Xmx256m"},
                            .timeout = killing_run_timeout});

    EXPECT_TRUE(run.killed_by(SIGKILL)) << "status " << run.status << "\n" << run.err;
    EXPECT_TRUE(appear_in_order(run.err, {heap_event, count_line(1, 0), kill_line, kill_line}));
    EXPECT_EQ(run.err.find("ERROR"), std::string::npos) << run.err;
    std::vector<UsageLine> lines = usage_lines(run.out);
    const UsageLine* heap = find_area(lines, "Heap memory");
    ASSERT_NE(heap, nullptr) << run.out;
    // Serial and Parallel leave one survivor space out of max.
    EXPECT_LE(heap->max, int64_t{256} << 20);
    EXPECT_GT(heap->max, int64_t{230} << 20);
    EXPECT_EQ(heap->committed, heap->max);
    EXPECT_LT(heap->used, heap->max / 4);
    EXPECT_EQ(heap->hint, std::nullopt) << run.out;
    EXPECT_TRUE(hints_are_where_due(lines, true)) << run.out;
}

INSTANTIATE_TEST_SUITE_P(Collectors, HugeAllocationInAFullyCommittedHeap,
                         testing::Values("Serial", "Parallel", "G1", "Z"),
                         [](const auto& info) { return info.param; });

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
