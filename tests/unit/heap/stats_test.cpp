/*
 * Pins down the exact text of the class histogram and the way its numbers are gathered. The table
 * cases feed rows to Stats and compare each printed line, padding included, with a literal. The
 * StatsRecorder tests start a step earlier: a Tagger gives out a tag for a signature, record takes
 * a tag and a size, and fold brings the sums into the Stats, so these tests fold before they print
 * or look at entries. RecordingOutput serves both as the table's destination and as the place
 * where a failed write is reported.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "heap/stats.hpp"
#include "heap/tagger.hpp"
#include "io/output.hpp"

namespace oomsentry::heap {
namespace {

// Keeps every line; from write number fail_from on, fails as a full disk would.
class RecordingOutput final : public Output {
public:
    // The attempt is counted before the check, so fail_from is the zero-based index of the first
    // write that fails: with 0 nothing gets through, with 2 two lines are kept and the third is
    // refused. Without a value no write fails.
    Result<> write(std::string_view text) override {
        ++attempts;
        if (fail_from && attempts > *fail_from) return fail(Error::io("write failed", ENOSPC));
        lines.emplace_back(text);
        return {};
    }
    // The kind is kept even if the write then fails, so kinds and lines run in step only while the
    // writes succeed.
    Result<> write_fact(Fact fact, std::string_view text) override {
        kinds.push_back(fact);
        return write(text);
    }
    std::vector<std::string> lines;
    std::vector<Fact> kinds;  // of each line
    std::size_t attempts = 0;
    std::optional<std::size_t> fail_from;
};

std::string spaces(std::size_t n) { return std::string(n, ' '); }

// Ten is the length of "Class Name" itself, so signatures of up to ten bytes leave the column at
// this width. The line break in front belongs to the header's own write.
const std::string HEADER_10 = "\n| Instance Count | Total Bytes | Class Name |\n";

struct Row {
    std::string signature;
    std::uint64_t count;
    std::int64_t bytes;
};

// The text in what also becomes the test's name, so two cases need texts that still differ once
// punctuation is replaced.
struct TableCase {
    const char* what;
    std::uint64_t max_entries;
    std::vector<Row> rows;
    std::vector<std::string> lines;
};

class Table : public ::testing::TestWithParam<TableCase> {};

TEST_P(Table, PrintsExactly) {
    const TableCase& c = GetParam();
    RecordingOutput out, errors;
    Stats stats(c.max_entries, errors);
    for (const Row& row : c.rows) stats.add(row.signature, row.count, row.bytes);
    stats.print(out);
    EXPECT_EQ(out.lines, c.lines);
    // The header, then rows: the termination log keeps the table by these.
    std::vector<Fact> kinds(out.lines.size(), Fact::histogram_row);
    // Without the guard, a print that wrote nothing would index an empty vector here instead of
    // just failing the comparison above.
    if (!kinds.empty()) kinds[0] = Fact::histogram_header;
    EXPECT_EQ(out.kinds, kinds);
    EXPECT_TRUE(errors.lines.empty());
}

const std::string MULTI_BYTE = "Lpkg/\xE4\xB8\xAD\xE6\x96\x87\xE5\x90\x8D;";  // 15 bytes, 9 characters

// The last column is as wide as the longest signature among the rows shown, in bytes.
// Ljava/lang/String; has 18, so the header gets 8 spaces and [B gets 16; the longer signature
// falls beyond max entries 2 and does not count. MULTI_BYTE has 15 bytes, hence 5 and 13 spaces.
INSTANTIATE_TEST_SUITE_P(
    Stats, Table,
    ::testing::Values(
        TableCase{"no entries", 10, {}, {HEADER_10}},
        TableCase{"max entries 0", 0, {{"Ljava/lang/String;", 3, 72}, {"[B", 1, 1024}}, {HEADER_10}},
        TableCase{"largest total first, all of exactly max entries",
                  3,
                  {{"[I", 2, 48}, {"[B", 1, 1024}, {"[C", 5, 200}},
                  {HEADER_10,
                   "| 1              | 1024        | [B         |\n",
                   "| 5              | 200         | [C         |\n",
                   "| 2              | 48          | [I         |\n"}},
        TableCase{"long signature widens every line, cut-off rows do not",
                  2,
                  {{"Ljava/lang/String;", 3, 72},
                   {"Ljava/util/concurrent/ConcurrentHashMap$Node;", 1, 8},
                   {"[B", 1, 1024}},
                  {"\n| Instance Count | Total Bytes | Class Name" + spaces(8) + " |\n",
                   "| 1              | 1024        | [B" + spaces(16) + " |\n",
                   "| 3              | 72          | Ljava/lang/String; |\n"}},
        TableCase{"numbers longer than their field push only their row",
                  10,
                  {{"[I", 1, 16}, {"[J", 123456789012345, 999999999999}},
                  {HEADER_10,
                   "| 123456789012345 | 999999999999 | [J         |\n",
                   "| 1              | 16          | [I         |\n"}},
        TableCase{"multi-byte names are filled by bytes",
                  10,
                  {{"[I", 1, 16}, {MULTI_BYTE, 2, 64}},
                  {"\n| Instance Count | Total Bytes | Class Name" + spaces(5) + " |\n",
                   "| 2              | 64          | " + MULTI_BYTE + " |\n",
                   "| 1              | 16          | [I" + spaces(13) + " |\n"}}),
    [](const auto& info) {
        // GoogleTest allows only letters, digits and underscores in these names, so "max entries
        // 0" becomes max_entries_0. The cast is needed because isalnum is undefined for a negative
        // char.
        std::string name = info.param.what;
        for (char& ch : name)
            if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
        return name;
    });

TEST(StatsPrint, FailedWriteEndsTheTableAndIsReportedOnce) {
    // Write 0 is the header; write 2 is the row of [C, which follows the header and the larger [I.
    for (std::size_t failing : {0u, 2u}) {
        RecordingOutput out, errors;
        out.fail_from = failing;
        Stats stats(10, errors);
        stats.add("[B", 1, 16);
        stats.add("[C", 1, 32);
        stats.add("[I", 1, 48);
        stats.print(out);
        // One attempt more than the lines kept shows that the remaining rows are not tried after
        // the failure.
        EXPECT_EQ(out.attempts, failing + 1) << "failing write " << failing;
        EXPECT_EQ(out.lines.size(), failing);
        EXPECT_EQ(errors.lines,
                  std::vector<std::string>{"write failed: I/O error: No space left on device (os error 28)\n"});
    }
}

TEST(StatsAdd, SumsCountsAndBytesPerSignature) {
    Stats stats(10);
    stats.add("[B", 1, 24);
    stats.add("[I", 1, 16);
    // A signature already present adds to its entry: 1 + 2 instances and 24 + 40 bytes give 3 and
    // 64.
    stats.add("[B", 2, 40);
    ASSERT_EQ(stats.entries().size(), 2u);
    EXPECT_EQ(stats.entries().at("[B").instance_count, 3u);
    EXPECT_EQ(stats.entries().at("[B").total_bytes, 64);
    EXPECT_EQ(stats.entries().at("[I").instance_count, 1u);
    EXPECT_EQ(stats.entries().at("[I").total_bytes, 16);
}

TEST(StatsRecorder, ClassesWithOneSignatureMergeIntoOneRow) {
    Tagger tagger;
    std::int64_t first_loader = tagger.class_tag("Lcom/example/Plugin;");
    std::int64_t ints = tagger.class_tag("[I");
    // The same signature is registered a second time, as for a class of that name from another
    // loader. Its objects must share a row: 24 + 24 + 32 = 80 bytes in 3 instances.
    std::int64_t second_loader = tagger.class_tag("Lcom/example/Plugin;");
    Stats stats(10);
    StatsRecorder recorder(tagger, stats);
    recorder.record(first_loader, 24);
    recorder.record(second_loader, 24);
    recorder.record(ints, 16);
    recorder.record(second_loader, 32);
    recorder.fold();

    RecordingOutput out;
    stats.print(out);
    EXPECT_EQ(out.lines, (std::vector<std::string>{
                             "\n| Instance Count | Total Bytes | Class Name" + spaces(10) + " |\n",
                             "| 3              | 80          | Lcom/example/Plugin; |\n",
                             "| 1              | 16          | [I" + spaces(18) + " |\n",
                         }));
}

TEST(StatsRecorder, TagsWithoutSignatureAreNotCounted) {
    Tagger tagger;
    std::int64_t bytes = tagger.class_tag("[B");
    Stats stats(10);
    StatsRecorder recorder(tagger, stats);
    // Only one tag was given out, so bytes + 1 is the first unknown one. The others are zero,
    // negative values, both ends of the range and the first value too large for a signed 32-bit
    // integer.
    for (std::int64_t tag : {std::int64_t{0}, bytes + 1, std::int64_t{-1}, std::numeric_limits<std::int64_t>::min(),
                             std::numeric_limits<std::int64_t>::max(), std::int64_t{1} << 31}) {
        recorder.record(tag, 16);
    }
    recorder.fold();
    EXPECT_TRUE(stats.entries().empty());

    // With no class registered, even tag 1 has no signature.
    Tagger empty;
    StatsRecorder on_empty(empty, stats);
    on_empty.record(1, 16);
    on_empty.fold();
    EXPECT_TRUE(stats.entries().empty());
}

TEST(StatsRecorder, FoldAddsOnlyWhatWasRecordedSinceTheLastFold) {
    Tagger tagger;
    std::int64_t bytes = tagger.class_tag("[B");
    Stats stats(10);
    StatsRecorder recorder(tagger, stats);
    recorder.record(bytes, 16);
    recorder.fold();
    recorder.record(bytes, 8);
    recorder.fold();
    // The third fold has nothing new to add. If a fold kept its sums, the second alone would bring
    // the entry to 3 instances and 40 bytes instead of 2 and 24.
    recorder.fold();
    EXPECT_EQ(stats.entries().at("[B").instance_count, 2u);
    EXPECT_EQ(stats.entries().at("[B").total_bytes, 24);
}

}  // namespace
}  // namespace oomsentry::heap
