// The heap histogram in a real JVM: a table of the live heap, largest first,
// printed before the other actions, whatever ran out.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdint>

#include "agent_lines.hpp"
#include "jvm_runner.hpp"

namespace oomsentry::jvmtest {
namespace {

const std::string table_header = "| Instance Count | Total Bytes | Class Name";

struct Row {
    uint64_t count;
    int64_t bytes;
    std::string signature;
};

struct Table {
    std::vector<std::string> lines;  // the header first
    std::vector<Row> rows;
};

// The header line and the rows that follow it, up to the first other line.
std::optional<Table> table_in(std::string_view out) {
    size_t at = out.find("\n" + table_header);
    if (at == std::string_view::npos) return std::nullopt;
    Table table;
    std::string_view rest = out.substr(at + 1);
    while (rest.starts_with("| ")) {
        size_t end = rest.find('\n');
        std::string line(rest.substr(0, end));
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        table.lines.push_back(line);
        if (table.lines.size() == 1) continue;
        Row row{};
        char name[4096] = {};
        if (std::sscanf(line.c_str(), "| %lu | %ld | %4095s |", &row.count, &row.bytes, name) != 3) return std::nullopt;
        row.signature = name;
        table.rows.push_back(row);
    }
    return table;
}

TEST(HeapHistogram, ListsTheLiveHeapLargestFirstUnderJniChecks) {
    Outcome run = run_java({.main_class = "HeapExhaustion",
                            .agent_options = "printHeapHistogram=1,heapHistogramMaxEntries=5,printMemoryUsage=0",
                            .jvm_flags = {"-Xmx64m", "-XX:+UseSerialGC", "-Xcheck:jni"},
                            .timeout = killing_run_timeout});

    EXPECT_TRUE(run.killed_by(SIGKILL)) << "status " << run.status << "\n" << run.err;
    EXPECT_TRUE(appear_in_order(run.err, {heap_event, count_line(1, 0), kill_line, kill_line}));
    EXPECT_EQ(run.err.find("ERROR"), std::string::npos) << run.err;
    EXPECT_TRUE(appear_in_order(run.out, {table_header, thread_dump}));

    std::optional<Table> table = table_in(run.out);
    ASSERT_TRUE(table.has_value()) << run.out;
    ASSERT_EQ(table->rows.size(), 5u) << run.out;
    // The program holds about the whole heap in byte arrays.
    EXPECT_EQ(table->rows[0].signature, "[B");
    EXPECT_GT(table->rows[0].bytes, int64_t{32} << 20);
    EXPECT_GE(table->rows[0].count, 32u);
    for (size_t i = 1; i < table->rows.size(); ++i) EXPECT_GE(table->rows[i - 1].bytes, table->rows[i].bytes);
    for (const auto& line : table->lines) EXPECT_EQ(line.size(), table->lines[0].size()) << line;
    EXPECT_EQ(jni_check_warnings(run), std::vector<std::string>{});
}

TEST(HeapHistogram, IsPrintedWhenTheJvmCannotCreateThreads) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to switch to an unprivileged user";
    UnprivilegedInstallation sandbox;
    constexpr unsigned thread_limit = 100;
    Outcome run = run_java({.main_class = "ThreadExhaustion",
                            .agent_options = "printHeapHistogram=1,heapHistogramMaxEntries=100000",
                            .jvm_flags = {"-Xmx32m", "-XX:+UseSerialGC"},
                            .cwd = sandbox.dir(),
                            .as = sandbox.identity(thread_limit),
                            .timeout = killing_run_timeout},
                           sandbox.installation());

    EXPECT_TRUE(run.killed_by(SIGKILL)) << "status " << run.status << "\n" << run.err;
    EXPECT_TRUE(appear_in_order(run.err, {thread_event, count_line(1, 0),
                                          "ERROR: PoolStats action failed: ", kill_line, kill_line}));
    EXPECT_EQ(run.err.find("ERROR: HeapHistogram"), std::string::npos) << run.err;
    EXPECT_TRUE(appear_in_order(run.out, {"starting threads\n", table_header, thread_dump}));

    std::optional<Table> table = table_in(run.out);
    ASSERT_TRUE(table.has_value()) << run.out;
    auto threads = std::find_if(table->rows.begin(), table->rows.end(),
                                [](const Row& row) { return row.signature == "Ljava/lang/Thread;"; });
    ASSERT_NE(threads, table->rows.end()) << run.out;
    // Most of the user's processes are the program's sleeping threads.
    EXPECT_GE(threads->count, thread_limit / 2);
    EXPECT_LE(threads->count, thread_limit);
}

}  // namespace
}  // namespace oomsentry::jvmtest
