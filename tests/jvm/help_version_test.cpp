// `help` and `version` as the whole option string: the agent prints its text,
// the JVM ends with status 0, and nothing of the program runs.

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "jvm_runner.hpp"
#include "options/parms.hpp"

namespace oomsentry::jvmtest {
namespace {

// Starts a JVM with the agent for each option string and judges the run by its exit status, its
// two output streams and a mark file, whose path the program gets as a system property. Every test
// launches through run_leaves_a_mark with a TempDir of its own, so a mark can come only from that
// run. The expected text is computed by the agent's own functions, linked into the test, and some
// of it is also written out by hand. The last two tests are the counterpart: a valid option leaves
// the mark, an unknown one does not.
struct InfoCase {
    const char* name;
    const char* options;
};

void PrintTo(const InfoCase& c, std::ostream* os) { *os << c.options; }

class InfoRequests : public testing::TestWithParam<InfoCase> {};

Outcome run_leaves_a_mark(const std::string& options, const std::string& mark) {
    return run_java({.main_class = "LeavesAMark",
                     .agent_options = options,
                     .jvm_flags = {"-Xcheck:jni", "-Dmark.file=" + mark},
                     .timeout = std::chrono::seconds(60)});
}

TEST_P(InfoRequests, PrintTheirLinesAndEndTheJvmWithStatusZeroBeforeTheProgram) {
    TempDir dir;
    std::string mark = dir.path() + "/mark";
    Outcome run = run_leaves_a_mark(GetParam().options, mark);

    ASSERT_FALSE(run.timed_out);
    ASSERT_EQ(run.exit_code(), 0) << "status " << run.status << "\n" << run.err;
    std::string expected;
    // The dereference presumes that info_request recognises the string, so a case added to the
    // suite must be one it accepts.
    for (const std::string& line : info_lines(*info_request(GetParam().options))) expected += line + "\n";
    EXPECT_EQ(run.out, expected);
    EXPECT_TRUE(jni_check_warnings(run).empty()) << run.err;
    EXPECT_EQ(run.err.find("ERROR"), std::string::npos) << run.err;
    EXPECT_NE(access(mark.c_str(), F_OK), 0) << "the program's class was loaded";
    EXPECT_EQ(run.out.find("main ran"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(OptionStrings, InfoRequests,
                         testing::Values(InfoCase{"Help", "help"}, InfoCase{"Version", "version"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Help, ListsEveryOptionOfTheParserWithItsDefault) {
    TempDir dir;
    Outcome run = run_leaves_a_mark("help", dir.path() + "/mark");
    ASSERT_EQ(run.exit_code(), 0) << run.err;
    AgentParameters defaults;
    for (const OptionSpec& option : option_table()) {
        // The closing blank ends the value: "  time=1 " does not match a line that begins "
        // time=10 ".
        std::string head = "  " + std::string(option.name) + "=" + option.default_text(defaults) + " ";
        auto line = line_starting_with(run.out, head);
        ASSERT_TRUE(line) << head << " missing from:\n" << run.out;
        EXPECT_NE(line->find(option.description), std::string::npos) << *line;
    }
    // What a user reads first, as the README's table has it.
    for (const char* head : {"  time=1 ", "  count=0 ", "  deadline=600 ", "  containerMemoryLimit=90 ",
                             "  heapDumpPath=none ", "  gcWindow=30 "}) {
        // These defaults are literals on purpose: the loop above computes its text from
        // AgentParameters and would follow a changed default, while this check fails on it.
        EXPECT_TRUE(line_starting_with(run.out, head)) << head;
    }
}

TEST(Version, IsTheBuildsVersion) {
    TempDir dir;
    Outcome run = run_leaves_a_mark("version", dir.path() + "/mark");
    EXPECT_EQ(run.out, "oomsentry " OOMSENTRY_VERSION "\n");
}

TEST(Help, AnyOtherOptionStringRunsTheProgram) {
    TempDir dir;
    std::string mark = dir.path() + "/mark";
    Outcome run = run_leaves_a_mark("count=1", mark);
    ASSERT_EQ(run.exit_code(), 0) << run.err;
    // Comparing the whole output also shows that the agent adds nothing to it here.
    EXPECT_EQ(run.out, "main ran\n");
    EXPECT_EQ(access(mark.c_str(), F_OK), 0);
}

TEST(Help, AnUnknownOptionSaysWhereTheOptionsAreListed) {
    TempDir dir;
    std::string mark = dir.path() + "/mark";
    Outcome run = run_leaves_a_mark("bogus=1", mark);
    EXPECT_EQ(run.exit_code(), 1) << run.err;
    EXPECT_TRUE(appear_in_order(run.err, {"unknown option: \"bogus\" (help lists the options)\n"}));
    EXPECT_NE(access(mark.c_str(), F_OK), 0);
}

}  // namespace
}  // namespace oomsentry::jvmtest
