// The summary that the termination log keeps and writes.

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "agent/termination_log.hpp"
#include "fakes/recording_output.hpp"

namespace oomsentry {
namespace {

using oomsentry::testing::RecordingOutput;

const std::string EVENT = "\nResource exhaustion event: the JVM was unable to allocate memory from the heap.\n";
const std::string COUNT = "ResourceExhausted! (1/0)\n";
const std::string HEADER = "| Instance Count | Total Bytes | Class Name |\n";
const std::string HEAP = "   Heap memory: init 1, used 2, committed 3, max 4\n";

std::string row(int i) { return "| " + std::to_string(1000 - i) + " | " + std::to_string(100 - i) + " | [B" + std::string(40, ' ') + "|\n"; }

std::string contents(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(TerminationLog, PassesEveryWriteOnAndKeepsOnlyTheLinesThatSayWhatHappened) {
    RecordingOutput err, out, errors;
    TerminationLog log("/unused", errors);
    Output& e = log.tee(err);
    Output& o = log.tee(out);
    ASSERT_TRUE(e.write(EVENT));
    ASSERT_TRUE(e.write(COUNT));
    ASSERT_TRUE(o.write(HEADER));
    for (int i = 0; i < 12; ++i) ASSERT_TRUE(o.write(row(i)));
    ASSERT_TRUE(o.write("\nHeapdump written to \"/d/h.hprof\"\n"));
    ASSERT_TRUE(o.write("\nMemory usage:\n" + HEAP + "   Non-heap memory: init 5, used 6, committed 7, max -1\n"));
    ASSERT_TRUE(e.write("ERROR: PoolStats action failed: List.size() failed\n"));
    EXPECT_EQ(err.text(), EVENT + COUNT + "ERROR: PoolStats action failed: List.size() failed\n");

    std::string rows;
    for (int i = 0; i < 10; ++i) rows += row(i);
    EXPECT_EQ(log.summary(), "oomsentry ended the JVM:\n" + EVENT.substr(1) + COUNT +
                                 "ERROR: PoolStats action failed: List.size() failed\n" + HEADER + rows +
                                 "Heapdump written to \"/d/h.hprof\"\n" + HEAP);
}

TEST(TerminationLog, AHugePathAndLongLinesStayWithinTheLimit) {
    RecordingOutput out, errors;
    TerminationLog log("/unused", errors);
    Output& o = log.tee(out);
    ASSERT_TRUE(o.write(EVENT + COUNT));
    ASSERT_TRUE(o.write(HEADER));
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(o.write(row(i)));
    ASSERT_TRUE(o.write("Heapdump written to \"/" + std::string(5000, 'p') + "\xc3\xa9.hprof\"\n"));
    ASSERT_TRUE(o.write("ERROR: HeapDump action failed: " + std::string(3000, 'e') + "\n"));
    ASSERT_TRUE(o.write(HEAP));
    std::string summary = log.summary();
    EXPECT_LE(summary.size(), TerminationLog::LIMIT);
    EXPECT_GT(summary.size(), TerminationLog::LIMIT - 100);
    // The dump's line is cut to what is left, the table has no room: the
    // event, the count and the heap's line are whole.
    EXPECT_NE(summary.find(EVENT.substr(1) + COUNT), std::string::npos) << summary;
    EXPECT_TRUE(summary.ends_with("...\n" + HEAP)) << summary;
    EXPECT_EQ(summary.find(HEADER), std::string::npos);
}

TEST(TerminationLog, WritesTheSummaryToItsFileOrSaysWhyNot) {
    std::string dir = std::filesystem::temp_directory_path() / ("termination-log-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    RecordingOutput out, errors;
    {
        TerminationLog log(dir + "/log", errors);
        ASSERT_TRUE(log.tee(out).write(EVENT + COUNT));
        std::ofstream(dir + "/log") << std::string(9000, 'o');  // an older, longer message goes
        log.before_kill();
        EXPECT_EQ(contents(dir + "/log"), "oomsentry ended the JVM:\n" + EVENT.substr(1) + COUNT);
        EXPECT_TRUE(errors.lines.empty());
    }
    {
        TerminationLog log(dir + "/missing/log", errors);
        log.before_kill();
        ASSERT_EQ(errors.lines.size(), 1u);
        EXPECT_EQ(errors.lines[0], "ERROR: termination log \"" + dir +
                                       "/missing/log\" not written: open failed: I/O error: No such file or directory "
                                       "(os error 2)\n");
    }
    std::filesystem::remove_all(dir);
}

TEST(TerminationLog, ThePathForTheOption) {
    EXPECT_EQ(TerminationLog::path_for(std::string("/x/log")), "/x/log");
    EXPECT_EQ(TerminationLog::path_for(std::string("")), std::nullopt);
    // Without the option: Kubernetes' file when it can be written, here or not.
    auto chosen = TerminationLog::path_for(std::nullopt);
    if (::access("/dev/termination-log", W_OK) == 0) {
        EXPECT_EQ(chosen, "/dev/termination-log");
    } else {
        EXPECT_EQ(chosen, std::nullopt);
    }
}

}  // namespace
}  // namespace oomsentry
