// The agent in a real JVM: event and count lines, the kill sequence, the
// OutOfMemoryError announcement below the threshold, and rejected options.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include "agent_lines.hpp"
#include "jvm_runner.hpp"

namespace oomsentry::jvmtest {
namespace {

// Counts the places where what starts in text. The search resumes one character after each match,
// so overlapping matches count too: "aa" is found twice in "aaa".
size_t occurrences(std::string_view text, std::string_view what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string_view::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// The options are an optional because an absent option string and an empty one are two cases:
// std::nullopt is the one, "" the other. Both must give the default behaviour.
struct DefaultsCase {
    const char* name;
    std::optional<std::string> options;
    std::vector<std::string> extra_flags;
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name when a test fails.
// Without it the message would show the struct's raw bytes.
void PrintTo(const DefaultsCase& c, std::ostream* os) { *os << c.name; }

class HeapExhaustionWithDefaults : public testing::TestWithParam<DefaultsCase> {};

TEST_P(HeapExhaustionWithDefaults, ReportsTheEventPrintsMemoryUsageAndKillsTheJvm) {
    // The small heap bounds how much the program must allocate before it runs out. The case's own
    // flags come after these two.
    std::vector<std::string> flags = {"-Xmx64m", "-XX:+UseSerialGC"};
    flags.insert(flags.end(), GetParam().extra_flags.begin(), GetParam().extra_flags.end());
    Outcome run = run_java({.main_class = "HeapExhaustion",
                            .agent_options = GetParam().options,
                            .jvm_flags = flags,
                            .timeout = killing_run_timeout});

    EXPECT_TRUE(run.killed_by(SIGKILL)) << "status " << run.status << "\n" << run.err;
    // With no count option the threshold is 0, so the first event already exceeds it (1 > 0) and
    // the kill sequence follows at once.
    EXPECT_TRUE(appear_in_order(run.err, {heap_event, count_line(1, 0), kill_line, kill_line}));
    // The check in order proves that there are at least two kill lines; this one rules out a
    // third.
    EXPECT_EQ(occurrences(run.err, kill_line), 2u);
    EXPECT_EQ(run.err.find("ERROR"), std::string::npos) << run.err;
    // The memory report has to be on stdout before the thread dump: the dump answers the first
    // kill, so a report printed after it would race with the second.
    EXPECT_TRUE(appear_in_order(run.out, {"allocating\n", "\nMemory usage:\n", "   Heap memory: init ",
                                          "   Non-heap memory: init ", "\nMemory pool usage:\n",
                                          thread_dump}));
    // Only the case with -Xcheck:jni makes the JVM look for JNI misuse. In the other two the list
    // has little to catch.
    EXPECT_EQ(jni_check_warnings(run), std::vector<std::string>{});
}

// The last argument turns each case's name into the test's suffix, so names must be unique and
// hold letters and digits only.
INSTANTIATE_TEST_SUITE_P(
    OptionStrings, HeapExhaustionWithDefaults,
    testing::Values(DefaultsCase{"EmptyOptions", "", {}},
                    DefaultsCase{"NoOptionString", std::nullopt, {}},
                    DefaultsCase{"EmptyOptionsUnderJniChecks", "", {"-Xcheck:jni"}}),
    [](const auto& info) { return std::string(info.param.name); });

// One event against count=5 stays below the threshold (1 is not above 5), so the agent reports it,
// kills nothing, and the error reaches the program's own catch block.
TEST(HeapExhaustionBelowThreshold, AnnouncesTheOutOfMemoryErrorAndLetsTheProgramCatchIt) {
    Outcome run = run_java({.main_class = "CatchOneOom",
                            .agent_options = "count=5",
                            .jvm_flags = {"-Xmx64m", "-XX:+UseSerialGC", "-Xcheck:jni"}});

    EXPECT_EQ(run.exit_code(), 0) << "status " << run.status << "\n" << run.err;
    EXPECT_TRUE(appear_in_order(run.err, {heap_event, count_line(1, 5), about_to_throw}));
    EXPECT_EQ(run.err.find("oomsentry killing"), std::string::npos) << run.err;
    EXPECT_TRUE(appear_in_order(run.out, {"caught OutOfMemoryError after "}));
    // The memory report is on by default, as the tests above show, but it belongs to the actions
    // taken once the threshold has passed. An event that is merely counted prints none.
    EXPECT_EQ(run.out.find("Memory usage:"), std::string::npos) << run.out;
    EXPECT_EQ(jni_check_warnings(run), std::vector<std::string>{});
}

// SIGQUIT makes the JVM print its thread dump; SIGKILL must wait long enough
// for it to be written out.
TEST(KillSequence, TheSecondKillComesAtLeastFiveSecondsAfterTheFirst) {
    Outcome run = run_java({.main_class = "HeapExhaustion",
                            .agent_options = "printMemoryUsage=0",
                            .jvm_flags = {"-Xmx32m", "-XX:+UseSerialGC"},
                            .timeout = killing_run_timeout});

    EXPECT_TRUE(run.killed_by(SIGKILL)) << "status " << run.status << "\n" << run.err;
    // Must stop the test here: with a line missing, find would return npos, and npos + 1 wraps
    // round to offset 0, whose time says nothing about a kill.
    ASSERT_EQ(occurrences(run.err, kill_line), 2u) << run.err;
    size_t first = run.err.find(kill_line);
    // Starting one character further on keeps the first line from being found again.
    size_t second = run.err.find(kill_line, first + 1);
    auto first_at = run.err_read_at(first + 1);
    auto second_at = run.err_read_at(second + 1);
    ASSERT_TRUE(first_at && second_at);
    // A lower bound only. The lines are timed as this process reads them, and
    // the first may be read a little late: a tenth of a second allows for that.
    EXPECT_GE(*second_at - *first_at, std::chrono::milliseconds(4900))
        << std::chrono::duration_cast<std::chrono::milliseconds>(*second_at - *first_at).count() << " ms";
    // The heap's event keeps the whole pause after the thread dump (the
    // container's ends with it).
    auto dump_end = run.last_out_read();
    // The thread dump is the last thing expected on stdout, so the last read there marks its end.
    // The bound below loosens with the run-time scale: 4500 ms at a scale of 1, 4000 ms at 2.
    ASSERT_TRUE(dump_end);
    // (Under emulation the dump itself takes longer, out of the same 5 s.)
    EXPECT_GE(run.ended - *dump_end, std::chrono::milliseconds(5000 - 500 * OOMSENTRY_RUN_TIME_SCALE))
        << std::chrono::duration_cast<std::chrono::milliseconds>(run.ended - *dump_end).count() << " ms";
}

// The JVM itself needs about fifteen threads to start; the rest are for the program.
constexpr unsigned thread_limit = 100;

TEST(ThreadExhaustion, ReportsTheEventSkipsTheMemoryReportAndKillsTheJvm) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to switch to an unprivileged user";
    // Supplies the working directory, the user with the thread limit and the installation for one
    // run, and has to outlive it.
    UnprivilegedInstallation sandbox;
    Outcome run = run_java({.main_class = "ThreadExhaustion",
                            .agent_options = "",
                            .jvm_flags = {"-Xmx32m", "-XX:+UseSerialGC", "-Xcheck:jni"},
                            .cwd = sandbox.dir(),
                            .as = sandbox.identity(thread_limit),
                            .timeout = killing_run_timeout},
                           sandbox.installation());

    EXPECT_TRUE(run.killed_by(SIGKILL)) << "status " << run.status << "\n" << run.err;
    // The report is skipped because it would need a thread that the JVM cannot create. The skip is
    // announced on stderr, and the two kills must still follow.
    EXPECT_TRUE(appear_in_order(
        run.err, {thread_event, count_line(1, 0),
                  "PoolStats skipped: cannot determine memory usage statistics since the "
                  "JVM is unable to create a thread\n",
                  kill_line, kill_line}));
    EXPECT_TRUE(appear_in_order(run.out, {"starting threads\n", thread_dump}));
    EXPECT_EQ(run.out.find("Memory usage:"), std::string::npos) << run.out;
    EXPECT_EQ(jni_check_warnings(run), std::vector<std::string>{});
}

struct RejectionCase {
    const char* name;
    std::string options;
    std::string message;  // a whole line, or a line prefix without "\n"
};

void PrintTo(const RejectionCase& c, std::ostream* os) { *os << c.options; }

class RejectedOptions : public testing::TestWithParam<RejectionCase> {};

// HeapExhaustion prints "allocating" and then runs out of memory, so a wrongly accepted option
// string would show itself on both streams.
TEST_P(RejectedOptions, StopTheJvmFromStartingWithTheReason) {
    Outcome run = run_java({.main_class = "HeapExhaustion",
                            .agent_options = GetParam().options,
                            .jvm_flags = {"-Xmx32m", "-XX:+UseSerialGC"},
                            .timeout = std::chrono::seconds(30)});

    // An exit code exists only if the JVM ended by itself and not by a signal. The next line
    // dereferences it, hence the assertion.
    ASSERT_TRUE(run.exit_code().has_value()) << "status " << run.status << "\n" << run.err;
    EXPECT_NE(*run.exit_code(), 0);
    EXPECT_TRUE(appear_in_order(run.err, {GetParam().message}));
    EXPECT_EQ(run.err.find("Resource exhaustion"), std::string::npos) << run.err;
    EXPECT_EQ(run.out.find("allocating"), std::string::npos) << "the program ran:\n" << run.out;
}

// Items are split at the comma alone, and blanks are kept: "count=2, time=60" yields the key "
// time", which is unknown. Several strings put a valid item first, as in "time=1,count=-1", so one
// good item must not hide a bad one after it.
INSTANTIATE_TEST_SUITE_P(
    OptionStrings, RejectedOptions,
    testing::Values(RejectionCase{"CountNotANumber", "count=abc", "not a number"},
                    RejectionCase{"NegativeCount", "time=1,count=-1", "not a number"},
                    RejectionCase{"FlagNotANumber", "printHeapHistogram=true", "not a number"},
                    RejectionCase{"UnknownKey", "bogus=1", "unknown option: \"bogus\" (help lists the options)\n"},
                    RejectionCase{"KeysAreCaseSensitive", "count=1,Count=1",
                                  "unknown option: \"Count\" (names are case-sensitive: count)\n"},
                    RejectionCase{"EmptyKey", "=5", "unknown option: \"\" (help lists the options)\n"},
                    RejectionCase{"ItemWithoutValue", "time=1,count", "count needs a value, as count=3\n"},
                    RejectionCase{"ItemsAsYamlWritesThem", "count=2, time=60",
                                  "unknown option: \" time\" (a blank is part of it: the items are separated by "
                                  "\",\" alone, as count=2,time=60)\n"},
                    RejectionCase{"NoHistogramRows", "printHeapHistogram=1,heapHistogramMaxEntries=0",
                                  "heapHistogramMaxEntries=0 would print no rows: at least 1 (printHeapHistogram=0 "
                                  "turns the histogram off)\n"},
                    RejectionCase{"DumpPathNotHprof", "heapDumpPath=dumps/heap-%F.bin",
                                  "heapDumpPath \"dumps/heap-%F.bin\" must end in .hprof: the JVM writes heap dumps "
                                  "to no other name\n"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace oomsentry::jvmtest
