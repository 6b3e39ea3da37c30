// Standard output and error that cannot be written: closed from the start,
// full, or a pipe nobody reads. The agent's lines are lost, but the JVM still
// writes the dump and is killed, never crashes, and no line of the agent ends
// up in a file that the program opened.

#include <gtest/gtest.h>
#include <unistd.h>

#include <stdexcept>

#include "robustness_support.hpp"

namespace oomsentry::jvmtest {
namespace {

enum class Readable { Stdout, Stderr, Neither };

struct StreamCase {
    const char* name;
    std::string redirections;  // "{pipe}" stands for the write end of a pipe without a reader
    Readable readable;
};

void PrintTo(const StreamCase& c, std::ostream* os) { *os << c.name; }

// A pipe whose read end is closed; the write end stays open across exec.
class ReaderlessPipe {
public:
    ReaderlessPipe() {
        int ends[2];
        if (pipe(ends) != 0) throw std::runtime_error("pipe failed");
        close(ends[0]);
        write_end_ = ends[1];
        // /bin/sh redirects only single-digit descriptors.
        if (write_end_ > 9) throw std::runtime_error("pipe got descriptor " + std::to_string(write_end_));
    }
    ~ReaderlessPipe() { close(write_end_); }
    ReaderlessPipe(const ReaderlessPipe&) = delete;
    ReaderlessPipe& operator=(const ReaderlessPipe&) = delete;
    int write_end() const { return write_end_; }

private:
    int write_end_;
};

std::string with_pipe(std::string redirections, int fd) {
    const std::string placeholder = "{pipe}";
    for (size_t at = redirections.find(placeholder); at != std::string::npos; at = redirections.find(placeholder))
        redirections.replace(at, placeholder.size(), std::to_string(fd));
    return redirections;
}

class UnwritableStreams : public testing::TestWithParam<StreamCase> {};

TEST_P(UnwritableStreams, StillGetTheJvmKilledWithItsDumpAndNoCrash) {
    TempDir work;
    std::string dump = work.path() + "/dumps/heap.hprof";
    std::string marker = work.path() + "/marker.txt";
    ReaderlessPipe pipe;
    JavaLaunch launch{.agent_options = every_option(dump),
                      .jvm_flags = {"-XX:+UseSerialGC", "-Xmx64m", "-Drobust.marker=" + marker},
                      .main_class = "RobustMarkerThenOom"};
    Command command = through_shell(java_argv(launch), with_pipe(GetParam().redirections, pipe.write_end()));
    command.cwd = work.path();
    Outcome run = oomsentry::jvmtest::run(command);

    EXPECT_FALSE(run.timed_out) << run.err;
    EXPECT_TRUE(run.killed_by(SIGKILL)) << "status " << run.status << "\n" << run.err;
    EXPECT_TRUE(is_heap_dump(dump)) << run.out << run.err;
    // When the JVM starts with a standard stream closed, the program's file
    // must not take its place for the agent's output. (HotSpot itself opens
    // lib/modules, read-only, onto the lowest closed descriptor while it reads
    // its options, before any agent loads.)
    EXPECT_EQ(contents_of(marker), "marker\n");
    EXPECT_EQ(crash_logs(work.path()), std::vector<std::string>{});
    EXPECT_EQ((run.out + run.err).find("A fatal error has been detected"), std::string::npos) << run.out << run.err;
    if (GetParam().readable == Readable::Stderr) {
        EXPECT_TRUE(appear_in_order(run.err, {heap_event, count_line(1, 0), kill_line, kill_line}));
    } else if (GetParam().readable == Readable::Stdout) {
        EXPECT_TRUE(appear_in_order(run.out, {histogram_header, dump_written + "\"" + dump + "\"\n",
                                              memory_report_header, thread_dump}));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Streams, UnwritableStreams,
    testing::Values(StreamCase{"StdoutClosed", ">&-", Readable::Stderr},
                    StreamCase{"StderrClosed", "2>&-", Readable::Stdout},
                    StreamCase{"BothClosed", ">&- 2>&-", Readable::Neither},
                    StreamCase{"BothFull", ">/dev/full 2>/dev/full", Readable::Neither},
                    StreamCase{"StdoutPipeWithoutReader", ">&{pipe} {pipe}>&-", Readable::Stderr},
                    StreamCase{"StderrPipeWithoutReader", "2>&{pipe} {pipe}>&-", Readable::Stdout}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace oomsentry::jvmtest
