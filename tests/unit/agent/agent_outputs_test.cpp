// The one set of outputs the agent's parts write through.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "agent/agent_outputs.hpp"
#include "fakes/fake_process.hpp"
#include "fakes/recording_output.hpp"

namespace oomsentry {
namespace {

using testing::RecordingOutput;

struct Streams {
    RecordingOutput err, out, err_now, errors;
    testing::FakeProcess process;
    KillSequence sequence{err_now, process};
};

// A termination log whose summary, when written, counts once.
std::unique_ptr<TerminationLog> counted_log(Output& errors, int& written) {
    return std::make_unique<TerminationLog>("/unused", errors, [&written](const std::string&, std::string_view) {
        ++written;
        return Result<>{};
    });
}

// Whichever of the three a part was handed, its facts reach the summary: a
// part given the plain stream once kept its lines out of it.
TEST(AgentOutputs, EveryOutputKeepsItsFactsForTheTerminationLog) {
    Streams s;
    auto log = std::make_unique<TerminationLog>("/unused", s.errors);
    TerminationLog* summary = log.get();
    AgentOutputs outputs(s.err, s.out, s.err_now, std::move(log), s.sequence);
    ASSERT_TRUE(outputs.outputs().log.write_fact(Fact::event, "\nResource exhaustion event.\n"));
    ASSERT_TRUE(outputs.outputs().report.write_fact(Fact::dump, "\nHeapdump written to \"/d/h.hprof\"\n"));
    ASSERT_TRUE(outputs.outputs().log_now.write_fact(Fact::error, "ERROR: the watchdog fired\n"));
    outputs.outputs().log.note_fact(Fact::threshold, "ResourceExhausted! (1/0)");
    EXPECT_EQ(s.err.text(), "\nResource exhaustion event.\n");
    EXPECT_EQ(s.out.text(), "\nHeapdump written to \"/d/h.hprof\"\n");
    EXPECT_EQ(s.err_now.text(), "ERROR: the watchdog fired\n");
    EXPECT_EQ(summary->summary(), "oomsentry ended the JVM:\nResource exhaustion event.\nResourceExhausted! (1/0)\n"
                                  "ERROR: the watchdog fired\nHeapdump written to \"/d/h.hprof\"\n");
}

// Report lines share standard output with the JVM: each waits a millisecond
// before it goes, the errors and the event lines do not wait for it.
TEST(AgentOutputs, TheReportPausesBeforeEachWrite) {
    Streams s;
    AgentOutputs outputs(s.err, s.out, s.err_now, nullptr, s.sequence);
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(outputs.outputs().report.write("line\n"));
    ASSERT_TRUE(outputs.outputs().report.write_fact(Fact::area, "   Heap memory: init 1, used 2, committed 3, max 4\n"));
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(4));
    EXPECT_EQ(s.out.lines.size(), 4u);
}

// The kill sequence tells the termination log of its start only while the
// outputs that own the log are there.
TEST(AgentOutputs, TheKillSequenceHearsOfTheLogOnlyWhileItLives) {
    Streams s;
    int written = 0;
    {
        AgentOutputs outputs(s.err, s.out, s.err_now, counted_log(s.errors, written), s.sequence);
        s.sequence.step(SIGQUIT, KillSequence::Pause::Full);
    }
    EXPECT_EQ(written, 1);
    Streams again;
    { AgentOutputs outputs(again.err, again.out, again.err_now, counted_log(again.errors, written), again.sequence); }
    again.sequence.step(SIGQUIT, KillSequence::Pause::Full);
    EXPECT_EQ(written, 1);
}

}  // namespace
}  // namespace oomsentry
