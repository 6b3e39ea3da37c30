// The traps a user meets at start-up: each gets one line on standard error,
// and the JVM runs on.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "jvm_runner.hpp"

namespace oomsentry::jvmtest {
namespace {

// This constant and the next stop after the colon and have no newline, so they match only the
// start of a warning; whatever advice follows on that line can change without breaking the tests.
const std::string exit_on_oom = "oomsentry: -XX:+ExitOnOutOfMemoryError ends the JVM at a full heap's first "
                                "OutOfMemoryError, before the agent hears of it: ";
const std::string crash_on_oom = "oomsentry: -XX:+CrashOnOutOfMemoryError crashes the JVM at a full heap's first "
                                 "OutOfMemoryError, before the agent hears of it: ";
// Ends at the open parenthesis because the rest depends on the run: the ignored options in quotes,
// or the word none when the second -agentpath carries no options.
const std::string second_load = "oomsentry is already loaded in this JVM: the options of this second -agentpath (";

struct WarningCase {
    const char* name;
    std::string options;
    std::vector<std::string> jvm_flags;
    std::vector<std::string> env;
    // Listed in the order they are printed, one entry for each line. An empty list demands
    // silence, apart from the launcher lines that the test filters out.
    std::vector<std::string> lines;  // the whole of standard error
};

void PrintTo(const WarningCase& c, std::ostream* os) { *os << c.name; }

class StartupWarnings : public testing::TestWithParam<WarningCase> {};

// Each line a whole line or, without "\n", a line's start.
TEST_P(StartupWarnings, AreOneLineEachAndTheProgramRuns) {
    const WarningCase& c = GetParam();
    Outcome run = run_java({.main_class = "ExitAfter",
                            .agent_options = c.options,
                            .jvm_flags = c.jvm_flags,
                            .env = c.env,
                            .timeout = std::chrono::seconds(60)});
    // Stops here on a timeout, since the exit code and output of a run that was cut off would only
    // add misleading failures.
    ASSERT_FALSE(run.timed_out);
    EXPECT_EQ(run.exit_code(), 0) << "status " << run.status << "\n" << run.err;
    // The launcher's own line for a variable it reads is not the agent's.
    std::string err;
    // Walks the text line by line and keeps each newline, which the count below relies on. For
    // "a\nb" the first pass takes "a\n" and moves to 2; the second finds no newline, takes "b" and
    // sets the position to the size, which ends the loop.
    for (std::size_t at = 0; at < run.err.size();) {
        std::size_t end = run.err.find('\n', at);
        std::string line = run.err.substr(at, end == std::string::npos ? std::string::npos : end + 1 - at);
        if (!line.starts_with("Picked up ")) err += line;
        at = end == std::string::npos ? run.err.size() : end + 1;
    }
    EXPECT_TRUE(appear_in_order(err, c.lines)) << err;
    // Makes the list exhaustive: a warning printed twice gives 2 newlines against 1 entry and
    // fails, even though the expected text is there in order.
    EXPECT_EQ(static_cast<std::size_t>(std::count(err.begin(), err.end(), '\n')), c.lines.size()) << err;
}

// Cases that expect no line guard against false alarms: a flag switched off again, or %%p, where
// the first percent sign escapes the second and leaves a plain p. Names become part of the test
// names, so they must be unique and free of spaces and punctuation.
INSTANTIATE_TEST_SUITE_P(
    Traps, StartupWarnings,
    testing::Values(
        WarningCase{"None", "count=1", {"-XX:+HeapDumpOnOutOfMemoryError", "-XX:-ExitOnOutOfMemoryError"}, {}, {}},
        WarningCase{"ExitOnTheCommandLine", "", {"-XX:+ExitOnOutOfMemoryError"}, {}, {exit_on_oom}},
        // The JVM reads JAVA_TOOL_OPTIONS before the command line, which wins.
        WarningCase{"ExitInToolOptionsSwitchedOffOnTheCommandLine",
                    "",
                    {"-XX:-ExitOnOutOfMemoryError"},
                    {"JAVA_TOOL_OPTIONS=-XX:+ExitOnOutOfMemoryError"},
                    {}},
        WarningCase{"ExitAndCrashFromTheEnvironment",
                    "",
                    {},
                    {"JAVA_TOOL_OPTIONS=-XX:+ExitOnOutOfMemoryError", "_JAVA_OPTIONS=-XX:+CrashOnOutOfMemoryError"},
                    {exit_on_oom, crash_on_oom}},
        WarningCase{"MeridiemInTheDumpPath",
                    "heapDumpPath=/tmp/java_pid%p.hprof",
                    {},
                    {},
                    {"oomsentry: heapDumpPath \"/tmp/java_pid%p.hprof\": %p is AM or PM here, as in strftime, not "
                     "the process id as in -XX:HeapDumpPath; the process id is %{pid}\n"}},
        WarningCase{"NoMeridiemInTheDumpPath", "heapDumpPath=/tmp/java_pid%{pid}-%%p.hprof", {}, {}, {}},
        // The second's options would stop the JVM, were they read.
        WarningCase{"TheSameLibraryTwice",
                    "count=1",
                    {"-agentpath:" + build_tree().agent + "=count=abc, time=1"},
                    {},
                    {second_load + "\"count=abc, time=1\") are ignored, the first one's apply\n"}}),
    [](const auto& info) { return std::string(info.param.name); });

// A plain TEST, so it has no parameter and runs as StartupWarnings.*, while the cases above run
// under the prefix Traps/.
TEST(StartupWarnings, ASecondCopyOfTheLibraryIsIgnoredWithItsOptions) {
    TempDir dir;
    std::string copy = dir.path() + "/liboomsentry-copy.so";
    // A copy is a different file to the dynamic loader, which maps it separately with static data
    // of its own, unlike the same path given twice.
    std::filesystem::copy_file(build_tree().agent, copy);
    Outcome run = run_java({.main_class = "ExitAfter",
                            .agent_options = "count=1",
                            .jvm_flags = {"-agentpath:" + copy},
                            .timeout = std::chrono::seconds(60)});
    ASSERT_FALSE(run.timed_out);
    EXPECT_EQ(run.exit_code(), 0) << "status " << run.status << "\n" << run.err;
    // Compares the whole of standard error without filtering, as this run sets no variable that
    // the launcher would report.
    EXPECT_EQ(run.err, second_load + "none) are ignored, the first one's apply\n");
}

}  // namespace
}  // namespace oomsentry::jvmtest
