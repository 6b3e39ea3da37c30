// The summary that the termination log keeps and writes.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <functional>

#include <filesystem>
#include <fstream>

#include "agent/termination_log.hpp"
#include "agent/kill_sequence.hpp"
#include "fakes/fake_process.hpp"
#include "fakes/recording_output.hpp"

namespace oomsentry {
namespace {

using oomsentry::testing::RecordingOutput;

// Starts with a newline, which the summary drops; hence the substr(1) in the expected texts.
const std::string EVENT = "\nResource exhaustion event: the JVM was unable to allocate memory from the heap.\n";
const std::string COUNT = "ResourceExhausted! (1/0)\n";
const std::string HEADER = "| Instance Count | Total Bytes | Class Name |\n";
const std::string HEAP = "   Heap memory: init 1, used 2, committed 3, max 4\n";

// Row 0 starts "| 1000 | 100 |", row 1 "| 999 | 99 |": no two rows used here are alike, so a lost,
// repeated or misplaced one shows up in a comparison.
std::string row(int i) { return "| " + std::to_string(1000 - i) + " | " + std::to_string(100 - i) + " | [B" + std::string(40, ' ') + "|\n"; }

// A file that cannot be opened reads as an empty string.
std::string contents(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(TerminationLog, PassesEveryWriteOnAndKeepsOnlyTheFacts) {
    RecordingOutput err, out, errors;
    TerminationLog log("/unused", errors);
    // Both tees feed the same log, so facts from the two streams meet in one summary, while the
    // text itself still goes to the stream each tee was made from.
    Output& e = log.tee(err);
    Output& o = log.tee(out);
    ASSERT_TRUE(e.write_fact(Fact::event, EVENT));
    ASSERT_TRUE(e.write_fact(Fact::threshold, COUNT));
    ASSERT_TRUE(o.write_fact(Fact::histogram_header, HEADER));
    // Two rows more than the summary keeps: all twelve are passed on, the first ten stay.
    for (int i = 0; i < 12; ++i) ASSERT_TRUE(o.write_fact(Fact::histogram_row, row(i)));
    ASSERT_TRUE(o.write_fact(Fact::dump, "\nHeapdump written to \"/d/h.hprof\"\n"));
    ASSERT_TRUE(o.write("\nMemory usage:\n"));
    ASSERT_TRUE(o.write_fact(Fact::area, HEAP));
    ASSERT_TRUE(o.write("   Non-heap memory: init 5, used 6, committed 7, max -1\n"));
    // Written last, yet it stands right after the count in the summary: the order there follows
    // the kind of fact, not the time of writing.
    ASSERT_TRUE(e.write_fact(Fact::error, "ERROR: PoolStats action failed: List.size() failed\n"));
    EXPECT_EQ(err.text(), EVENT + COUNT + "ERROR: PoolStats action failed: List.size() failed\n");
    // One header, twelve rows, the dump, the "Memory usage" title, the heap and the non-heap line:
    // 1 + 12 + 1 + 1 + 1 + 1 = 17.
    EXPECT_EQ(out.lines.size(), 17u);

    std::string rows;
    for (int i = 0; i < 10; ++i) rows += row(i);
    // The title and the "Non-heap" line went through plain write() and are therefore missing here.
    // The heap's line keeps its indent.
    EXPECT_EQ(log.summary(), "oomsentry ended the JVM:\n" + EVENT.substr(1) + COUNT +
                                 "ERROR: PoolStats action failed: List.size() failed\n" + HEADER + rows +
                                 "Heapdump written to \"/d/h.hprof\"\n" + HEAP);
}

// What a line says decides nothing: its writer marks it. A line reworded or
// re-indented stays in the summary, one that merely looks like a fact does not
// get in, and of a fact written over several lines the first is kept.
TEST(TerminationLog, KeepsAFactByItsKindWhateverItsWords) {
    RecordingOutput out, errors;
    TerminationLog log("/unused", errors);
    Output& o = log.tee(out);
    ASSERT_TRUE(o.write("ResourceExhausted! (9/9)\n| Instance Count | x |\nERROR: not an error\n"));
    ASSERT_TRUE(o.write("   Heap memory: init 0, used 0, committed 0, max 0\nHeapdump written to \"/x\"\n"));
    // With no fact marked, the summary is its opening line alone.
    EXPECT_EQ(log.summary(), "oomsentry ended the JVM:\n");

    // Both leading newlines are dropped, so the summary gets no blank line.
    ASSERT_TRUE(o.write_fact(Fact::event, "\n\nThe heap ran out.\n"));
    ASSERT_TRUE(o.write_fact(Fact::threshold, "3 of 2 events\n"));
    // Its second line is passed on to the output but left out of the summary.
    ASSERT_TRUE(o.write_fact(Fact::error, "Failure: the report\nits second line\n"));
    ASSERT_TRUE(o.write_fact(Fact::histogram_header, "count bytes class\n"));
    ASSERT_TRUE(o.write_fact(Fact::histogram_row, "7 70 [B\n"));
    ASSERT_TRUE(o.write_fact(Fact::dump, "Dumped to /d/h.hprof\n"));
    ASSERT_TRUE(o.write_fact(Fact::area, "Heap: 2 of 4\n"));
    ASSERT_TRUE(o.write_fact(Fact::area_hint, "Hint: raise -Xmx\n"));
    EXPECT_EQ(log.summary(), "oomsentry ended the JVM:\nThe heap ran out.\n3 of 2 events\nFailure: the report\n"
                             "count bytes class\n7 70 [B\nDumped to /d/h.hprof\nHeap: 2 of 4\nHint: raise -Xmx\n");

    // A second histogram replaces the first.
    ASSERT_TRUE(o.write_fact(Fact::histogram_header, "header two\n"));
    // The new header discards the rows gathered under the old one. The dump's line, a fact of
    // another kind, stays and follows the new row directly.
    ASSERT_TRUE(o.write_fact(Fact::histogram_row, "row two\n"));
    EXPECT_NE(log.summary().find("\nheader two\nrow two\nDumped"), std::string::npos) << log.summary();
    EXPECT_EQ(log.summary().find("7 70 [B"), std::string::npos) << log.summary();
}

// What explains a death the heap does not: the skips under thread
// exhaustion with the thread count, the buffer pools at the container's limit.
TEST(TerminationLog, KeepsTheSkipsAndTheProcesssSectionBesideTheHeap) {
    RecordingOutput err, out, errors;
    TerminationLog log("/unused", errors);
    Output& e = log.tee(err);
    Output& o = log.tee(out);
    ASSERT_TRUE(e.write_fact(Fact::event, "\nResource exhaustion event: the container's memory reached 91%.\n"));
    // Skips are collected rather than replaced: this one and the next, written to different
    // streams, both appear, in the order of writing.
    ASSERT_TRUE(o.write_fact(Fact::skipped, "\nHeapdump skipped: near the container's memory limit.\n"));
    ASSERT_TRUE(e.write_fact(Fact::skipped, "PoolStats skipped: cannot determine memory usage statistics\n"));
    ASSERT_TRUE(o.write_fact(Fact::area, HEAP));
    ASSERT_TRUE(o.write_fact(Fact::process_header, "\nProcess memory:\n"));
    std::vector<std::string> rows = {"   Resident set: 403648512\n", "   Threads: 4093\n",
                                     "   Buffer pool mapped: count 0, used 0, capacity 0\n",
                                     "   Buffer pool direct: count 335, used 350232575, capacity 350232575\n"};
    for (const std::string& line : rows) ASSERT_TRUE(o.write_fact(Fact::process_row, line));
    // Together with the four rows above this makes 14, more than are kept. The expected section is
    // filled up to PROCESS_ROWS, so the test holds for a limit from 4 to 14 and has to be adapted
    // beyond that.
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(o.write_fact(Fact::process_row, "   more\n"));
    std::string section = "Process memory:\n";
    for (const std::string& line : rows) section += line;
    for (std::size_t i = rows.size(); i < TerminationLog::PROCESS_ROWS; ++i) section += "   more\n";
    EXPECT_EQ(log.summary(), "oomsentry ended the JVM:\nResource exhaustion event: the container's memory reached 91%.\n"
                             "Heapdump skipped: near the container's memory limit.\n"
                             "PoolStats skipped: cannot determine memory usage statistics\n" +
                                 HEAP + section);
    // A second section replaces the first.
    ASSERT_TRUE(o.write_fact(Fact::process_header, "\nProcess memory:\n"));
    ASSERT_TRUE(o.write_fact(Fact::process_row, "   Threads: 7\n"));
    // The section stands last, directly after the heap's line, and none of the earlier rows is
    // left under the new header.
    EXPECT_TRUE(log.summary().ends_with(HEAP + "Process memory:\n   Threads: 7\n")) << log.summary();
}

TEST(TerminationLog, AHugePathAndLongLinesStayWithinTheLimit) {
    RecordingOutput out, errors;
    TerminationLog log("/unused", errors);
    Output& o = log.tee(out);
    ASSERT_TRUE(o.write_fact(Fact::event, EVENT));
    ASSERT_TRUE(o.write_fact(Fact::threshold, COUNT));
    ASSERT_TRUE(o.write_fact(Fact::histogram_header, HEADER));
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(o.write_fact(Fact::histogram_row, row(i)));
    // A line this long leaves the facts to compete for the room; the checks below show which of
    // them win.
    ASSERT_TRUE(o.write_fact(Fact::dump, "Heapdump written to \"/" + std::string(5000, 'p') + "\xc3\xa9.hprof\"\n"));
    ASSERT_TRUE(o.write_fact(Fact::error, "ERROR: HeapDump action failed: " + std::string(3000, 'e') + "\n"));
    ASSERT_TRUE(o.write_fact(Fact::area, HEAP));
    std::string summary = log.summary();
    EXPECT_LE(summary.size(), TerminationLog::LIMIT);
    // The lower bound matters as much as the upper one: a summary that simply dropped the long
    // lines would be short and still pass the first check. Fewer than 100 bytes may stay unused.
    EXPECT_GT(summary.size(), TerminationLog::LIMIT - 100);
    // The dump's line is cut to what is left, the table has no room: the
    // event, the count and the heap's line are whole.
    EXPECT_NE(summary.find(EVENT.substr(1) + COUNT), std::string::npos) << summary;
    // The heap's line comes after the cut one and is still whole, so its room has to be set aside
    // before the long line is fitted in.
    EXPECT_TRUE(summary.ends_with("...\n" + HEAP)) << summary;
    // The table is left out together with its header, so no header stands there without rows.
    EXPECT_EQ(summary.find(HEADER), std::string::npos);
}

// The boundary: a line that takes exactly the room left is whole; one byte
// more and it is cut (the dump's path) or left out (a histogram row).
TEST(TerminationLog, ALineThatExactlyFillsTheLimitIsWhole) {
    // Builds a new log for each call, so that sizes can be compared. An empty row means no
    // histogram at all, not even its header. The checks inside are EXPECTs because ASSERT needs a
    // function that returns void.
    auto summary_of = [](const std::string& dump, const std::string& row) {
        RecordingOutput out, errors;
        TerminationLog log("/unused", errors);
        Output& o = log.tee(out);
        EXPECT_TRUE(o.write_fact(Fact::event, EVENT));
        EXPECT_TRUE(o.write_fact(Fact::threshold, COUNT));
        if (!row.empty()) {
            EXPECT_TRUE(o.write_fact(Fact::histogram_header, HEADER));
            EXPECT_TRUE(o.write_fact(Fact::histogram_row, row + "\n"));
        }
        EXPECT_TRUE(o.write_fact(Fact::dump, dump + "\n"));
        EXPECT_TRUE(o.write_fact(Fact::area, HEAP));
        return log.summary();
    };
    // How much a line takes is found from a short one, not restated here.
    const std::size_t short_size = summary_of("d", "").size();
    // Lengthens the one-byte dump line by just the room left. If the short summary took 200 bytes
    // of a limit of 1000, 800 more would make exactly 1000.
    const std::string fills = "d" + std::string(TerminationLog::LIMIT - short_size, 'p');
    std::string whole = summary_of(fills, "");
    EXPECT_EQ(whole.size(), TerminationLog::LIMIT);
    EXPECT_NE(whole.find(fills + "\n"), std::string::npos);
    // One byte too many: the path now ends in dots, and the size only has to stay within the
    // limit, as the cut need not fill it.
    std::string cut = summary_of(fills + "p", "");
    EXPECT_LE(cut.size(), TerminationLog::LIMIT);
    EXPECT_NE(cut.find("...\n" + HEAP), std::string::npos) << cut;

    // Measured with a one-byte row, so this size already includes the header and the row's
    // newline. The row below grows by the rest.
    const std::size_t with_row = summary_of("d", "r").size();
    const std::string row = "r" + std::string(TerminationLog::LIMIT - with_row, 'w');
    whole = summary_of("d", row);
    EXPECT_EQ(whole.size(), TerminationLog::LIMIT);
    EXPECT_NE(whole.find(HEADER + row + "\n"), std::string::npos);
    std::string without = summary_of("d", row + "w");
    EXPECT_EQ(without.find(HEADER), std::string::npos) << without;
    // The size falls back to that of a summary without a histogram: the row one byte too long
    // takes its header with it, and nothing else changes.
    EXPECT_EQ(without.size(), short_size);
}

TEST(TerminationLog, WritesTheSummaryToItsFileOrSaysWhyNot) {
    // The process id keeps test runs going on at the same time out of each other's directory.
    std::string dir = std::filesystem::temp_directory_path() / ("termination-log-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    RecordingOutput out, errors;
    {
        TerminationLog log(dir + "/log", errors);
        Output& o = log.tee(out);
        ASSERT_TRUE(o.write_fact(Fact::event, EVENT));
        ASSERT_TRUE(o.write_fact(Fact::threshold, COUNT));
        // The temporary stream is closed at the end of the statement, so the text is in the file
        // before the log writes. The exact comparison below would show any "o" left behind the new
        // summary.
        std::ofstream(dir + "/log") << std::string(9000, 'o');  // an older, longer message goes
        // No writer thread was started here; the file is complete when the call returns, since it
        // is read right away.
        log.before_kill();
        EXPECT_EQ(contents(dir + "/log"), "oomsentry ended the JVM:\n" + EVENT.substr(1) + COUNT);
        EXPECT_TRUE(errors.lines.empty());
    }
    {
        TerminationLog log(dir + "/missing/log", errors);
        // The missing directory is not created. The failure becomes one line on the log's error
        // output, and the call returns normally, as the kill has to go on.
        log.before_kill();
        ASSERT_EQ(errors.lines.size(), 1u);
        EXPECT_EQ(errors.lines[0], "ERROR: termination log \"" + dir +
                                       "/missing/log\" not written: open failed: I/O error: No such file or directory "
                                       "(os error 2)\n");
    }
    std::filesystem::remove_all(dir);
}

// What another user, or a mistake, may have put at the log's path: none of it
// is written through, none of it holds up the kill, and one line says why.
struct NotARegularFileCase {
    const char* name;
    // Puts the obstacle at path. The target is an existing file with known contents for a link to
    // point to; cases without a link ignore it.
    std::function<void(const std::string& path, const std::string& target)> plant;
    // The text expected after "not written: ", without the final newline.
    const char* reason;
};

void PrintTo(const NotARegularFileCase& c, std::ostream* os) { *os << c.name; }

class TerminationLogRefuses : public ::testing::TestWithParam<NotARegularFileCase> {};

TEST_P(TerminationLogRefuses, WhatIsNoRegularFileOfItsOwn) {
    std::string dir = std::filesystem::temp_directory_path() / ("termination-log-refuses-" + std::to_string(::getpid()));
    // The cases use the same directory name when they run in one process, and a failed ASSERT
    // skips the removal at the end; what it left would get in the way of the next plant.
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    std::string target = dir + "/target";
    std::ofstream(target) << "precious\n";
    std::string path = dir + "/log";
    GetParam().plant(path, target);
    // A reader holds the FIFO open: an open that does not look at what it
    // opened would then succeed, and the reader get the summary.
    int reader = std::filesystem::is_fifo(std::filesystem::symlink_status(path))
                     ? ::open(path.c_str(), O_RDONLY | O_NONBLOCK)
                     : -1;

    RecordingOutput out, errors;
    TerminationLog log(path, errors);
    // Gives the summary something that would be noticed if it got through.
    ASSERT_TRUE(log.tee(out).write_fact(Fact::event, EVENT));
    auto started = std::chrono::steady_clock::now();
    log.before_kill();
    // A refusal must also be quick, because the kill sequence waits while the notice is being
    // given.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
    EXPECT_EQ(errors.lines, std::vector<std::string>{"ERROR: termination log \"" + path + "\" not written: " +
                                                     GetParam().reason + "\n"});
    EXPECT_EQ(contents(target), "precious\n");
    if (reader >= 0) {
        char byte;
        // With nothing sent, read gives 0 when no writer has the FIFO open, or -1 when one does. A
        // result of 1 means that text got through.
        EXPECT_LE(::read(reader, &byte, 1), 0) << "the FIFO's reader got the summary";
        ::close(reader);
    }
    std::filesystem::remove_all(dir);
}

// Both links get the same reason, so it is the link that counts and not whether its target exists.
// The directory's reason differs in form because there it is the open itself that fails.
INSTANTIATE_TEST_SUITE_P(
    Plants, TerminationLogRefuses,
    ::testing::Values(
        NotARegularFileCase{"Symlink",
                            [](const std::string& path, const std::string& target) {
                                std::filesystem::create_symlink(target, path);
                            },
                            "it is a symbolic link, which is not followed"},
        NotARegularFileCase{"DanglingSymlink",
                            [](const std::string& path, const std::string& target) {
                                std::filesystem::create_symlink(target + "-new", path);
                            },
                            "it is a symbolic link, which is not followed"},
        NotARegularFileCase{"Fifo", [](const std::string& path, const std::string&) { ::mkfifo(path.c_str(), 0600); },
                            "it is not a regular file"},
        NotARegularFileCase{"Directory",
                            [](const std::string& path, const std::string&) { std::filesystem::create_directory(path); },
                            "open failed: I/O error: Is a directory (os error 21)"}));

// In a sticky /tmp another user may have made the file first, one the JVM's
// user can write to: it is neither truncated nor filled.
TEST(TerminationLog, AnotherUsersFileIsLeftAsItIs) {
    // An ordinary user cannot give a file away with chown, so the case cannot be set up without
    // root.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the file to another user";
    std::string dir = std::filesystem::temp_directory_path() / ("termination-log-owner-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    std::string path = dir + "/log";
    std::ofstream(path) << "someone else's\n";
    ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
    // chmod sets the mode regardless of the umask. With writing allowed for everyone, permissions
    // cannot be what stops the log; the owner has to be checked.
    ASSERT_EQ(::chmod(path.c_str(), 0666), 0);

    RecordingOutput out, errors;
    TerminationLog log(path, errors);
    ASSERT_TRUE(log.tee(out).write_fact(Fact::event, EVENT));
    log.before_kill();
    EXPECT_EQ(errors.lines, std::vector<std::string>{"ERROR: termination log \"" + path +
                                                     "\" not written: it belongs to another user (uid 65534)\n"});
    EXPECT_EQ(contents(path), "someone else's\n");
    std::filesystem::remove_all(dir);
}

TEST(TerminationLog, AFifoWithoutAReaderIsRefusedAtOnce) {
    std::string dir = std::filesystem::temp_directory_path() / ("termination-log-fifo-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    // Unlike the Fifo case above, nobody reads here. A plain open for writing would block until a
    // reader came, and with it the kill.
    ASSERT_EQ(::mkfifo((dir + "/log").c_str(), 0600), 0);
    RecordingOutput out, errors;
    TerminationLog log(dir + "/log", errors);
    ASSERT_TRUE(log.tee(out).write_fact(Fact::event, EVENT));
    log.before_kill();
    // The reason is the same as with a reader, so the message does not depend on who is at the
    // other end.
    EXPECT_EQ(errors.lines, std::vector<std::string>{"ERROR: termination log \"" + dir +
                                                     "/log\" not written: it is not a regular file\n"});
    std::filesystem::remove_all(dir);
}

// The file written on the log's own thread: at once when the file system
// answers, and when it stalls the kill sequence goes on after WRITE_WAIT.
TEST(TerminationLog, ItsWriterThreadWritesTheFileOrHoldsUpTheKillForAMomentAtMost) {
    // The mutex guards the flags and the text, which the test shares with the log's writer thread.
    std::mutex mutex;
    std::condition_variable changed;
    bool stall = false, released = false;
    std::string written;
    // Takes the place of the real file write. It returns at once in the first round; in the second
    // it hangs until the test sets released, like a file system that does not answer.
    auto writer = [&](const std::string&, std::string_view text) -> Result<> {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return !stall || released; });
        written = text;
        // Notified with the lock still held: the waiting test gets the mutex only after the writer
        // has let go of it, and by then the writer has finished with these variables.
        changed.notify_all();
        return {};
    };
    for (bool stalls : {false, true}) {
        stall = stalls;
        written.clear();
        RecordingOutput out, err, errors;
        testing::FakeProcess process;
        KillSequence sequence(err, process);
        {
            TerminationLog log("/unused", errors, writer);
            // Has to come before the kill, so that a stalled write holds up this thread and not
            // the one running the sequence.
            ASSERT_TRUE(log.start_writer());
            Output& tee = log.tee(out);
            ASSERT_TRUE(tee.write_fact(Fact::event, EVENT));
            ASSERT_TRUE(tee.write_fact(Fact::threshold, COUNT));
            // The log is itself the notice: the sequence calls its before_kill() ahead of the
            // first signal, and that is when the summary is written.
            sequence.notify(&log);
            auto started = std::chrono::steady_clock::now();
            // The watchdog's line goes through a tee as well. It is written before the notice is
            // given, and so it is already part of the summary expected below.
            sequence.take_over(log.tee(err), "ERROR: actions did not finish within 3 s\n");
            auto took = std::chrono::steady_clock::now() - started;
            // The same record in both rounds: a stalled write costs time but no step of the
            // sequence.
            EXPECT_EQ(process.calls(), testing::one_kill_sequence);
            if (stalls) {
                // The fake's pauses take no time, so nearly all of the time measured is the wait
                // for the file. The two extra seconds allow for a slow machine.
                EXPECT_GE(took, TerminationLog::WRITE_WAIT);
                EXPECT_LT(took, TerminationLog::WRITE_WAIT + std::chrono::seconds(2));
                {
                    std::lock_guard lock(mutex);
                    // Still empty after the whole sequence has run, which proves that the kill did
                    // not wait for the writer to finish.
                    EXPECT_EQ(written, "");
                    released = true;
                }
                changed.notify_all();
                EXPECT_EQ(errors.lines, std::vector<std::string>{"ERROR: termination log \"/unused\" not written "
                                                                 "within 1000 ms: the kill goes on\n"});
                // The writer uses this test's own variables until it is done.
                std::unique_lock lock(mutex);
                // The text is set under the same mutex, so seeing it here means that the late
                // write has been done.
                changed.wait(lock, [&] { return !written.empty(); });
            } else {
                // The wait ends as soon as the write is done, not when WRITE_WAIT is over.
                EXPECT_LT(took, TerminationLog::WRITE_WAIT);
                std::lock_guard lock(mutex);
                EXPECT_EQ(written, "oomsentry ended the JVM:\n" + EVENT.substr(1) + COUNT +
                                       "ERROR: actions did not finish within 3 s\n");
            }
            // The sequence outlives the log, which is destroyed at the end of this block; without
            // this call it would keep a pointer to a dead object.
            sequence.notify(nullptr);
        }
        if (!stalls) {
            // Checked after the log has been destroyed, so a line written during its destruction
            // would be noticed too.
            EXPECT_TRUE(errors.lines.empty());
        }
    }
}

TEST(TerminationLog, ThePathForTheOption) {
    // A path given by the option is taken as it stands; no such file has to exist.
    EXPECT_EQ(TerminationLog::path_for(std::string("/x/log")), "/x/log");
    EXPECT_EQ(TerminationLog::path_for(std::string("")), std::nullopt);
    // Without the option: Kubernetes' file when it can be written, here or not.
    auto chosen = TerminationLog::path_for(std::nullopt);
    // Whether the file is there depends on the machine running the test, so the test asks the
    // system the same question and accepts either answer.
    if (::access("/dev/termination-log", W_OK) == 0) {
        EXPECT_EQ(chosen, "/dev/termination-log");
    } else {
        EXPECT_EQ(chosen, std::nullopt);
    }
}

}  // namespace
}  // namespace oomsentry
