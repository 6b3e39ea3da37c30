/*
 * Checks which paths count as heap dumps, whether this process has one open, and how the OOM
 * action waits for it to be closed. The first two tests call the real functions, one of them with
 * a real descriptor; the last replaces both the check and the sleep with lambdas, so the waiting
 * loop runs without files or delays.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <filesystem>
#include <unistd.h>

#include "actions/await_heap_dumps.hpp"
#include "fakes/recording_output.hpp"
#include "fakes/events.hpp"

namespace oomsentry {
namespace {

TEST(HeapDumpName, IsAnHprofOrOneOfItsParallelPieces) {
    struct Case {
        const char* path;
        bool dump;
    };
    // A piece needs digits after ".hprof.p", so "heap.hprof.p" fails, and "/tmp/a.p3" fails for
    // want of ".hprof".
    const Case cases[] = {
        {"/work/java_pid4242.hprof", true},
        {"/dumps/h-1734567890.hprof", true},
        {"/dumps/heap.hprof.p0", true},
        {"/dumps/heap.hprof.p17", true},
        {"/dumps/heap.hprof.p", false},
        {"/dumps/heap.hprof.gz", false},
        {"/dumps/heap.hprofx", false},
        {"/usr/lib/jvm/lib/modules", false},
        {"socket:[12345]", false},
        {"/tmp/a.p3", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_heap_dump_name(c.path), c.dump) << c.path;
}

TEST(HeapDumpFileOpen, SeesAnOpenHprofOfThisProcessUntilItIsClosed) {
    std::string dir = std::filesystem::temp_directory_path() / ("await-dumps-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    ASSERT_FALSE(heap_dump_file_open()) << "the test process starts with no dump open";
    int fd = ::open((dir + "/java_pid1.hprof.p3").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(heap_dump_file_open());
    ::close(fd);
    // The file is still on disk here: the open descriptor is what counts.
    EXPECT_FALSE(heap_dump_file_open());
    std::filesystem::remove_all(dir);
}

TEST(AwaitHeapDumps, WaitsWhileADumpIsOpenAndSaysSoOnce) {
    for (int open_polls : {0, 1, 3}) {
        testing::RecordingOutput err;
        int polls = 0;
        std::vector<std::chrono::milliseconds> sleeps;
        AwaitHeapDumps wait(
            testing::all_to(err), [&] { return polls++ < open_polls; },
            [&](std::chrono::milliseconds pause) { sleeps.push_back(pause); });
        ASSERT_TRUE(wait.on_oom(nullptr, testing::jvm_event(OOM_ERROR | JAVA_HEAP)));
        if (open_polls == 0) {
            EXPECT_TRUE(err.lines.empty());
            EXPECT_TRUE(sleeps.empty());
        } else {
            EXPECT_EQ(err.lines, std::vector<std::string>{"\nWaiting for the heap dump the JVM is writing to finish.\n"});
            // The first sighting prints the line without sleeping. With three open polls, the
            // second and third each sleep and the fourth finds nothing open: two sleeps, four
            // polls.
            EXPECT_EQ(sleeps.size(), static_cast<std::size_t>(open_polls - 1)) << open_polls;
        }
        EXPECT_EQ(polls, open_polls + 1) << "it stops asking once none is open";
    }
}

}  // namespace
}  // namespace oomsentry
