// The heap histogram in a real JVM: a table of the live heap, largest first,
// printed before the other actions, whatever ran out.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <map>

#include "agent_lines.hpp"
#include "jvm_runner.hpp"
#include "robustness_support.hpp"

namespace oomsentry::jvmtest {
namespace {

// Runs Java programs until the agent kills the JVM, or to their end under a probe library, and
// reads the histogram back out of the captured standard output. table_in turns the printed text
// into a Table, and row_of or by_class then look up its classes by JVM signature. The figures are
// held against the JVM's own histogram, taken in the same process, or against what the program is
// known to hold. Tests that run until the kill expect SIGKILL as the normal end, so a run that
// exits by itself fails them. Cases that the machine or the JDK cannot run are skipped.
struct Row {
    uint64_t count;
    int64_t bytes;
    std::string signature;
};

// For a table that table_in returns, lines has one entry more than rows, since the header is kept
// as text only.
struct Table {
    std::vector<std::string> lines;  // the header first
    std::vector<Row> rows;
};

// The header line and the rows that follow it, up to the first other line.
std::optional<Table> table_in(std::string_view out) {
    // The newline in front lets the header match only at the start of a line. A caller that cuts
    // the text must therefore keep the newline before the header.
    size_t at = out.find("\n" + histogram_header);
    if (at == std::string_view::npos) return std::nullopt;
    Table table;
    std::string_view rest = out.substr(at + 1);
    while (rest.starts_with("| ")) {
        size_t end = rest.find('\n');
        std::string line(rest.substr(0, end));
        // A last line without a newline is still taken whole; the rest then becomes empty, which
        // ends the loop.
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        table.lines.push_back(line);
        if (table.lines.size() == 1) continue;
        Row row{};
        char name[4096] = {};
        // The width 4095 leaves room for the terminator in name, and %s stops at the first blank,
        // so padding stays out of the signature. "| 5 | 120 | [B |" gives 5, 120 and "[B". One row
        // that does not parse voids the whole table.
        if (std::sscanf(line.c_str(), "| %lu | %ld | %4095s |", &row.count, &row.bytes, name) != 3) return std::nullopt;
        row.signature = name;
        table.rows.push_back(row);
    }
    return table;
}

// What `jcmd PID GC.class_histogram` said of a class: instances and bytes.
std::optional<std::pair<uint64_t, int64_t>> jcmd_figures(std::string_view out, std::string_view class_name) {
    for (size_t at = out.find("jcmd:"); at != std::string_view::npos; at = out.find("jcmd:", at + 1)) {
        // The 5 is the length of "jcmd:". Without a closing newline the length comes out far too
        // large, and substr cuts it to what is there.
        std::string line(out.substr(at + 5, out.find('\n', at) - at - 5));
        unsigned long long count = 0;
        long long bytes = 0;
        char name[4096] = {};
        // %*d reads the rank without counting it, so 3 means instances, bytes and name. Headings
        // and totals fail the scan and are passed over, and anything after the name, such as a
        // module in brackets, is not read.
        if (std::sscanf(line.c_str(), " %*d: %llu %lld %4095s", &count, &bytes, name) == 3 && name == class_name) {
            return std::pair{static_cast<uint64_t>(count), static_cast<int64_t>(bytes)};
        }
    }
    return std::nullopt;
}

// The pointer leads into the table's own vector: it holds only while the table lives and its rows
// are not changed.
const Row* row_of(const Table& table, std::string_view signature) {
    for (const Row& row : table.rows) {
        if (row.signature == signature) return &row;
    }
    return nullptr;
}

struct VmCase {
    const char* name;
    std::vector<std::string> flags;
};

// GoogleTest finds this by argument-dependent lookup and shows the name in place of the object's
// bytes.
void PrintTo(const VmCase& c, std::ostream* os) { *os << c.name; }

class EveryCollector : public testing::TestWithParam<VmCase> {};

// The histogram counts what survives a full collection; each collector must
// leave exactly the program's objects for it, as for the JVM's own histogram.
TEST_P(EveryCollector, CountsExactlyWhatTheProgramHoldsWithTheJvmsOwnSizes) {
    std::vector<std::string> flags = {"-Xmx64m"};
    flags.insert(flags.end(), GetParam().flags.begin(), GetParam().flags.end());
    // Not every JDK build has each collector or the Zero VM; a refused flag says nothing about the
    // histogram, so the case is skipped, not failed.
    if (auto refused = refusal_of(OOMSENTRY_JAVA, flags)) GTEST_SKIP() << "this JDK refuses the flags: " << *refused;
    Outcome run = run_java({.main_class = "CountedInstances",
                            .agent_options = "printHeapHistogram=1,printMemoryUsage=0",
                            .jvm_flags = flags,
                            .timeout = killing_run_timeout});
    ASSERT_TRUE(run.killed_by(SIGKILL)) << "status " << run.status << "\n" << run.err;
    ASSERT_NE(run.out.find("jcmd exit 0"), std::string::npos) << run.out;
    // jcmd writes a plain class by its name but an array by its signature, so only the first of
    // these two names differs from the one looked up in the agent's table below.
    auto jcmd_counted = jcmd_figures(run.out, "CountedInstances$Counted");
    auto jcmd_others = jcmd_figures(run.out, "[LCountedInstances$Other;");
    ASSERT_TRUE(jcmd_counted && jcmd_others) << run.out;
    ASSERT_EQ(jcmd_counted->first, 123457u);
    // The size comes from the JVM because object headers and references differ between VMs and
    // collectors. Instances of one class are all equally large, so the division leaves no
    // remainder: 1975312 bytes, for example, would make 16 each.
    const int64_t instance_size = jcmd_counted->second / 123457;

    std::optional<Table> table = table_in(run.out);
    ASSERT_TRUE(table.has_value()) << run.out;
    const Row* counted = row_of(*table, "LCountedInstances$Counted;");
    const Row* others = row_of(*table, "[LCountedInstances$Other;");
    ASSERT_NE(counted, nullptr) << run.out;
    ASSERT_NE(others, nullptr) << run.out;
    EXPECT_EQ(counted->count, 123457u);
    EXPECT_EQ(counted->bytes, 123457 * instance_size);
    EXPECT_EQ(others->count, 2u);
    // An array's size depends on its length, so the two arrays are compared by their total and not
    // by a size per instance.
    EXPECT_EQ(others->bytes, jcmd_others->second);
    EXPECT_NE(row_of(*table, "Ljava/lang/Class;"), nullptr) << run.out;
    // Equal neighbours are allowed: classes with the same number of bytes may come in either
    // order.
    for (size_t i = 1; i < table->rows.size(); ++i) EXPECT_GE(table->rows[i - 1].bytes, table->rows[i].bytes);
}

INSTANTIATE_TEST_SUITE_P(Collectors, EveryCollector,
                         testing::Values(VmCase{"Serial", {"-XX:+UseSerialGC"}},
                                         VmCase{"Parallel", {"-XX:+UseParallelGC"}},
                                         VmCase{"G1", {"-XX:+UseG1GC"}},
                                         VmCase{"Z", {"-XX:+UseZGC"}},
                                         VmCase{"Shenandoah", {"-XX:+UseShenandoahGC"}},
                                         VmCase{"ZeroVm", {"-zero", "-XX:+UseSerialGC"}}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(HeapHistogram, ListsTheLiveHeapLargestFirstUnderJniChecks) {
    Outcome run = run_java({.main_class = "HeapExhaustion",
                            .agent_options = "printHeapHistogram=1,heapHistogramMaxEntries=5,printMemoryUsage=0",
                            .jvm_flags = {"-Xmx64m", "-XX:+UseSerialGC", "-Xcheck:jni"},
                            .timeout = killing_run_timeout});

    EXPECT_TRUE(run.killed_by(SIGKILL)) << "status " << run.status << "\n" << run.err;
    EXPECT_TRUE(appear_in_order(run.err, {heap_event, count_line(1, 0), kill_line, kill_line}));
    EXPECT_EQ(run.err.find("ERROR"), std::string::npos) << run.err;
    EXPECT_TRUE(appear_in_order(run.out, {histogram_header, thread_dump}));

    std::optional<Table> table = table_in(run.out);
    ASSERT_TRUE(table.has_value()) << run.out;
    // Far more than five classes are live in any JVM, so exactly five rows show that the limit was
    // applied.
    ASSERT_EQ(table->rows.size(), 5u) << run.out;
    // The program holds about the whole heap in byte arrays.
    EXPECT_EQ(table->rows[0].signature, "[B");
    // 32 << 20 is 33554432 bytes, half of the 64 MiB that -Xmx allows. The bound is loose because
    // the heap also holds other objects and need not be full to the last byte.
    EXPECT_GT(table->rows[0].bytes, int64_t{32} << 20);
    EXPECT_GE(table->rows[0].count, 32u);
    for (size_t i = 1; i < table->rows.size(); ++i) EXPECT_GE(table->rows[i - 1].bytes, table->rows[i].bytes);
    // Equal lengths, the header's included, show that the columns are padded to line up.
    for (const auto& line : table->lines) EXPECT_EQ(line.size(), table->lines[0].size()) << line;
    EXPECT_EQ(jni_check_warnings(run), std::vector<std::string>{});
}

TEST(HeapHistogram, IsPrintedWhenTheJvmCannotCreateThreads) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to switch to an unprivileged user";
    UnprivilegedInstallation sandbox;
    constexpr unsigned thread_limit = 100;
    // The entry limit is set high because Thread objects take few bytes: in a table sorted by size
    // their row would fall below a short limit.
    Outcome run = run_java({.main_class = "ThreadExhaustion",
                            .agent_options = "printHeapHistogram=1,heapHistogramMaxEntries=100000",
                            .jvm_flags = {"-Xmx32m", "-XX:+UseSerialGC"},
                            .cwd = sandbox.dir(),
                            .as = sandbox.identity(thread_limit),
                            .timeout = killing_run_timeout},
                           sandbox.installation());

    EXPECT_TRUE(run.killed_by(SIGKILL)) << "status " << run.status << "\n" << run.err;
    EXPECT_TRUE(appear_in_order(run.err, {thread_event, count_line(1, 0),
                                          "PoolStats skipped: ", kill_line, kill_line}));
    EXPECT_EQ(run.err.find("ERROR: HeapHistogram"), std::string::npos) << run.err;
    EXPECT_TRUE(appear_in_order(run.out, {"starting threads\n", histogram_header, thread_dump}));

    std::optional<Table> table = table_in(run.out);
    ASSERT_TRUE(table.has_value()) << run.out;
    auto threads = std::find_if(table->rows.begin(), table->rows.end(),
                                [](const Row& row) { return row.signature == "Ljava/lang/Thread;"; });
    ASSERT_NE(threads, table->rows.end()) << run.out;
    // Most of the user's processes are the program's sleeping threads.
    EXPECT_GE(threads->count, thread_limit / 2);
    // Linux counts each thread against the user's process limit, so 100 caps the Java threads as
    // well. The JVM's collector and compiler threads use up part of it, which is why the lower
    // bound is only 50.
    EXPECT_LE(threads->count, thread_limit);
}

// The JVM's own log line of the event would end the application's line; with
// the log off, only the table's own empty line keeps its header at a line's start.
TEST(HeapHistogram, StartsOnALineOfItsOwnAfterAHalfWrittenApplicationLine) {
    Outcome run = run_java({.main_class = "HalfLineThenOom",
                            .agent_options = "printHeapHistogram=1,heapHistogramMaxEntries=3",
                            .jvm_flags = {"-Xmx32m", "-XX:+UseSerialGC", "-Xlog:disable"},
                            .timeout = killing_run_timeout});

    EXPECT_TRUE(run.killed_by(SIGKILL)) << "status " << run.status << "\n" << run.err;
    EXPECT_TRUE(run.out.starts_with("T up=\n" + histogram_header)) << run.out;
    std::optional<Table> table = table_in(run.out);
    ASSERT_TRUE(table.has_value()) << run.out;
    EXPECT_EQ(table->rows.size(), 3u) << run.out;
}

// The table printed after the line `name` and before the next "end " line.
std::optional<Table> table_after(std::string_view text, std::string_view name, size_t nth = 0) {
    // The newline put in front lets a name on the very first line match too. The copy is local,
    // but table_in copies its lines and signatures out, so the returned table does not refer to
    // it.
    const std::string out = "\n" + std::string(text);
    size_t at = 0;
    for (size_t seen = 0;; ++seen) {
        at = out.find("\n" + std::string(name) + "\n", at);
        if (at == std::string_view::npos) return std::nullopt;
        // This lands on the newline that ends the name's line: a match at 10 for "agent" gives 16.
        // The next search can start there, and table_in finds the newline it needs before a header
        // that follows directly.
        at += name.size() + 1;
        if (seen == nth) break;
    }
    std::string_view rest = std::string_view(out).substr(at);
    // The cut at "end " keeps a section without a table from returning the table of a later one.
    return table_in(rest.substr(0, rest.find("\nend ")));
}

// Dropping the order lets two tables compare equal when rows of the same size are sorted
// differently. If a signature comes twice, the later row stands.
std::map<std::string, std::pair<uint64_t, int64_t>> by_class(const Table& table) {
    std::map<std::string, std::pair<uint64_t, int64_t>> figures;
    for (const Row& row : table.rows) figures[row.signature] = {row.count, row.bytes};
    return figures;
}

struct PathCase {
    const char* name;
    std::string java;
    std::string collector;
};

void PrintTo(const PathCase& c, std::ostream* os) { *os << c.name; }

class HistogramPaths : public testing::TestWithParam<PathCase> {};

// The JVM's own histogram against the agent's own count, in one JVM on a
// heap that nothing changes: the JVM's table before and after the agent's
// count shows that it stayed the same (the first round may not: the JVM's
// cleaner thread still works on what the first collection found). Both find
// the same classes with the same counts and bytes: hidden classes (a
// lambda's) and arrays by the same names.
TEST_P(HistogramPaths, TheJvmsRowsAreTheAgentsOwnCountOnAQuietHeap) {
    if (access(GetParam().java.c_str(), X_OK) != 0) GTEST_SKIP() << "no " << GetParam().java;
    TempDir work;
    // The probe library takes the agent's place in the launch, and no options are passed; this
    // program is to run to its end with status 0, not to be killed.
    const Installation probe{OOMSENTRY_HISTOGRAM_PROBE, build_tree().classes};
    JavaLaunch launch{.java = GetParam().java,
                      .agent_options = "",
                      .jvm_flags = {"-Xmx256m", GetParam().collector, "-Xcheck:jni"},
                      .main_class = "HistogramPaths"};
    // The qualified name is needed: the variable run is already in scope in its own initialiser
    // and hides the function.
    Outcome run = oomsentry::jvmtest::run(
        Command{.argv = java_argv(launch, probe), .cwd = work.path(), .timeout = killing_run_timeout});
    ASSERT_EQ(run.status, 0) << run.err << run.out;
    EXPECT_EQ(run.out.find("end failed"), std::string::npos) << run.err << run.out;
    EXPECT_EQ(run.err.find("HeapHistogram"), std::string::npos) << run.err;
    std::optional<Table> jvm, agent;
    // Stops at the first round whose two JVM tables agree. A table missing from a round reached
    // before that fails the test at once, while a changed heap only moves on to the next round.
    for (size_t round = 0; round < 4 && !agent; ++round) {
        auto before = table_after(run.out, "jvm before", round);
        auto counted = table_after(run.out, "agent", round);
        auto after = table_after(run.out, "jvm after", round);
        ASSERT_TRUE(before && counted && after) << "round " << round << ":\n" << run.out;
        if (by_class(*before) == by_class(*after)) jvm = before, agent = counted;
    }
    ASSERT_TRUE(agent) << "the heap changed in every round:\n" << run.out;

    const auto from_jvm = by_class(*jvm);
    const auto counted = by_class(*agent);
    EXPECT_EQ(from_jvm, counted);
    EXPECT_EQ(from_jvm.at("LHistogramPaths$Held;").first, 30000u);
    EXPECT_GE(from_jvm.at("[[I").first, 1000u);  // the JDK holds some of its own
    EXPECT_EQ(from_jvm.at("[LHistogramPaths$Held;").first, 1u);
    // Matched by prefix because the JVM adds a suffix to a hidden class's name that is not fixed
    // between runs.
    EXPECT_EQ(std::count_if(from_jvm.begin(), from_jvm.end(),
                            [](const auto& row) { return row.first.starts_with("LHistogramPaths$$Lambda"); }),
              1)
        << run.out;
    EXPECT_EQ(jni_check_warnings(run), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(
    Jdks, HistogramPaths,
    testing::Values(PathCase{"Jdk17G1", OOMSENTRY_JAVA, "-XX:+UseG1GC"},
                    PathCase{"Jdk17Parallel", OOMSENTRY_JAVA, "-XX:+UseParallelGC"},
                    PathCase{"Jdk25G1", "/usr/lib/jvm/temurin-25-jdk-amd64/bin/java", "-XX:+UseG1GC"},
                    PathCase{"Jdk25Parallel", "/usr/lib/jvm/temurin-25-jdk-amd64/bin/java", "-XX:+UseParallelGC"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace oomsentry::jvmtest
