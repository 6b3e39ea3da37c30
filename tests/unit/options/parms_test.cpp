/*
 * Checks the grammar of the agent's option string: what AgentParameters::parseParameters accepts
 * and the fields it sets, and what it refuses and the message it gives. Most tests are
 * parameterised: a struct pairs an option string with its expected outcome, an empty fixture class
 * carries it, one test body parses and compares, and a table supplies the rows. The general
 * options come first, then those for dumps, garbage collection and evidence. The test bodies keep
 * no state between rows, so rows can be added or moved freely.
 */
#include <gtest/gtest.h>

#include "options/parms.hpp"

// The cases below name only the fields that differ from the defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace oomsentry {
namespace {

// Repeats the parser's defaults on purpose: the rows with {} compare a parsed record with them. A
// default changed in AgentParameters has to be changed here as well.
struct Expected {
    // Signed, unlike the other numbers: the time threshold may be negative, down to INT64_MIN.
    std::int64_t time = 1;
    std::uint64_t count = 0;
    std::uint64_t max_entries = 100;
    // No value means the option was not given. "heapDumpPath=" gives an empty string instead, so
    // the two cases stay distinct.
    std::optional<std::string> dump_path;
    bool histogram = false;
    bool memory = true;
    std::uint64_t deadline = 600;
    // Not given and 0 differ: "containerMemoryLimit=0" stores 0, while "containerMemoryLimit=" on
    // its own leaves the field without a value.
    std::optional<std::uint64_t> container = std::nullopt;
};

struct Accepted {
    // May be null, which the parser takes like an empty string.
    const char* options;
    Expected expected;
};

// GoogleTest finds this overload by argument-dependent lookup, so it must stay in the namespace of
// Accepted. Without it a failing row would be shown as raw bytes. The null check is needed because
// streaming a null character pointer is undefined.
void PrintTo(const Accepted& a, std::ostream* os) { *os << '"' << (a.options ? a.options : "(null)") << '"'; }

class AcceptedOptions : public ::testing::TestWithParam<Accepted> {};

TEST_P(AcceptedOptions, GiveTheirRecord) {
    // The names bind to the members by position, so reordering the struct's members would silently
    // change their meaning.
    const auto& [options, e] = GetParam();
    auto parsed = AgentParameters::parseParameters(options);
    // Must be an ASSERT: without a parsed value the lines below would dereference nothing.
    ASSERT_TRUE(parsed) << to_string(parsed.error());
    EXPECT_EQ(parsed->time_threshold, e.time);
    EXPECT_EQ(parsed->count_threshold, e.count);
    EXPECT_EQ(parsed->heap_histogram_max_entries, e.max_entries);
    EXPECT_EQ(parsed->heap_dump_path, e.dump_path);
    EXPECT_EQ(parsed->print_heap_histogram, e.histogram);
    EXPECT_EQ(parsed->print_memory_usage, e.memory);
    EXPECT_EQ(parsed->deadline, e.deadline);
    EXPECT_EQ(parsed->container_memory_limit, e.container);
}

// Empty items are skipped, so ",,," gives the defaults. The last mention wins, but an empty value
// leaves a number or flag as it was: "count=5,count=" stays 5. A path is replaced even by an empty
// text. An item is cut at its first "=", so "/tmp/a=b" survives whole. Flags are numbers, and 2
// counts as on. Leading zeros do not mean octal: 010 is 10. The long numbers are the ends of the
// 64-bit ranges, 2^64 - 1 and -2^63, and still fit.
INSTANTIATE_TEST_SUITE_P(
    Grammar, AcceptedOptions,
    ::testing::Values(Accepted{nullptr, {}}, Accepted{"", {}}, Accepted{"count=", {}},
                      Accepted{"count=,count=5", {.count = 5}}, Accepted{"count=5,count=", {.count = 5}},
                      Accepted{"time=-5", {.time = -5}}, Accepted{"time=+7,count=+3", {.time = 7, .count = 3}},
                      Accepted{"printMemoryUsage=0", {.memory = false}},
                      Accepted{"printHeapHistogram=2", {.histogram = true}},
                      Accepted{"printHeapHistogram=1,printHeapHistogram=0", {}},
                      // An empty flag keeps what the flag was, never turns it off.
                      Accepted{"printMemoryUsage=", {}},
                      Accepted{"printMemoryUsage=0,printMemoryUsage=", {.memory = false}},
                      Accepted{"printHeapHistogram=1,printHeapHistogram=", {.histogram = true}},
                      Accepted{"heapHistogramMaxEntries=7,heapHistogramMaxEntries=", {.max_entries = 7}},
                      Accepted{"time=-1,time=", {.time = -1}},
                      Accepted{"heapDumpPath=/tmp/a=b", {.dump_path = "/tmp/a=b"}},
                      Accepted{"heapDumpPath=", {.dump_path = ""}},
                      Accepted{"heapDumpPath=/a,heapDumpPath=b", {.dump_path = "b"}},
                      Accepted{"time=1,,count=2,", {.time = 1, .count = 2}}, Accepted{",,,", {}},
                      Accepted{"count=18446744073709551615", {.count = 18446744073709551615u}},
                      Accepted{"time=-9223372036854775808", {.time = INT64_MIN}},
                      Accepted{"heapDumpPath=/tmp/\xc3\xa9t\xc3\xa9", {.dump_path = "/tmp/\xc3\xa9t\xc3\xa9"}},
                      Accepted{"deadline=1", {.deadline = 1}}, Accepted{"deadline=010", {.deadline = 10}},
                      Accepted{"deadline=", {}}, Accepted{"deadline=5,deadline=", {.deadline = 5}},
                      Accepted{"deadline=18446744073709551615", {.deadline = 18446744073709551615u}},
                      Accepted{"containerMemoryLimit=85", {.container = 85}},
                      Accepted{"containerMemoryLimit=0", {.container = 0}},
                      Accepted{"containerMemoryLimit=100", {.container = 100}},
                      Accepted{"containerMemoryLimit=+7", {.container = 7}},
                      Accepted{"containerMemoryLimit=", {}},
                      Accepted{"containerMemoryLimit=80,containerMemoryLimit=", {.container = 80}}));

struct Rejected {
    const char* options;
    const char* message;  // the whole line, or its beginning when ending with "..."
};

// Needs no null check, unlike the one for Accepted: null is valid input and so cannot be a row
// among the refused strings.
void PrintTo(const Rejected& r, std::ostream* os) { *os << '"' << r.options << '"'; }

class RejectedOptions : public ::testing::TestWithParam<Rejected> {};

TEST_P(RejectedOptions, NameTheOffendingItem) {
    const auto& [options, message] = GetParam();
    auto parsed = AgentParameters::parseParameters(options);
    // The error may be read only when there is no value, so the test has to stop here if the parse
    // succeeded.
    ASSERT_FALSE(parsed);
    std::string expected(message);
    // The three dots are a marker in the table and not part of the message. "not a number..." is
    // cut to "not a number" and compared as a prefix; a row without the dots must match to the
    // last character.
    if (expected.ends_with("...")) {
        expected.resize(expected.size() - 3);
        EXPECT_TRUE(to_string(parsed.error()).starts_with(expected)) << to_string(parsed.error());
    } else {
        EXPECT_EQ(to_string(parsed.error()), expected);
    }
}

// Which signs are allowed depends on the option: time takes both, count takes "+3" but not "-1",
// deadline takes neither. The numbers 2^64 and 2^63 are one past their ranges and must be refused,
// not wrapped around. The text in brackets depends on the mistake: a blank, a different case or a
// wrong form of number. "deadline=000" is judged by its value, 0, but quoted as written. In the
// UTF-8 rows, \xc3 opens a two-byte sequence that "(" cannot continue, and \xff never occurs in
// UTF-8.
INSTANTIATE_TEST_SUITE_P(
    Grammar, RejectedOptions,
    ::testing::Values(Rejected{"count", "count needs a value, as count=3"},
                      Rejected{"time=1,count", "count needs a value, as count=3"},
                      // As YAML writes a list: the blank is shown, and what is meant.
                      Rejected{"count=2, time=60", "unknown option: \" time\" (a blank is part of it: the items are "
                                                   "separated by \",\" alone, as count=2,time=60)"},
                      Rejected{" count=1", "unknown option: \" count\" (a blank is part of it..."},
                      Rejected{"count=2, printHeapHistogram", "unknown option: \" printHeapHistogram\" (a blank..."},
                      Rejected{"Count=1", "unknown option: \"Count\" (names are case-sensitive: count)"},
                      Rejected{"=5", "unknown option: \"\" (help lists the options)"},
                      Rejected{"count=-1", "not a number: \"count=-1\" (count takes digits, as count=3)"},
                      Rejected{"count=3 ", "not a number: \"count=3 \" (a blank is part of the value; count takes "
                                           "digits, as count=3)"},
                      Rejected{"count=\"3\"", "not a number: \"count=\\\"3\\\"\" (count takes digits, as count=3)"},
                      Rejected{"time=x", "not a number: \"time=x\" (time takes digits, with a sign if need be, as "
                                         "time=60)"},
                      Rejected{"printHeapHistogram=true", "not a number: \"printHeapHistogram=true\" (printHeap..."},
                      Rejected{"heapHistogramMaxEntries=0", "heapHistogramMaxEntries=0 would print no rows: at least 1 "
                                                            "(printHeapHistogram=0 turns the histogram off)"},
                      Rejected{"count= 1", "not a number..."}, Rejected{"count=1 ", "not a number..."},
                      Rejected{"time=+", "not a number..."}, Rejected{"time=-", "not a number..."},
                      Rejected{"time=+-1", "not a number..."}, Rejected{"count=0x10", "not a number..."},
                      Rejected{"count=18446744073709551616", "not a number..."},
                      Rejected{"time=9223372036854775808", "not a number..."},
                      Rejected{"heapHistogramMaxEntries=1e3", "not a number..."},
                      Rejected{"printMemoryUsage=-0", "not a number..."},
                      // The first offending item ends the parse.
                      Rejected{"bogus=1,count", "unknown option: \"bogus\" (help lists the options)"},
                      // A control character would break the line; it is shown escaped.
                      Rejected{"\ncount=1", "unknown option: \"\\x0acount\" (a blank is part of it..."},
                      Rejected{"count=1\t", "not a number: \"count=1\\x09\" (a blank is part of the value;..."},
                      Rejected{"count=1,\xff", "options are not valid UTF-8..."},
                      Rejected{"heapDumpPath=/tmp/\xc3(", "options are not valid UTF-8..."},
                      // Whole seconds, at least one, in digits only.
                      Rejected{"deadline=0", "deadline=0 is too short: at least 1 second"},
                      Rejected{"deadline=000", "deadline=000 is too short: at least 1 second"},
                      Rejected{"deadline=+5", "not a number: \"deadline=+5\" (deadline takes digits only, as deadline=120)"},
                      Rejected{"deadline=-5", "not a number: \"deadline=-5\"..."},
                      Rejected{"deadline=1.5", "not a number: \"deadline=1.5\"..."},
                      Rejected{"deadline=10s", "not a number: \"deadline=10s\" (deadline takes digits only..."},
                      Rejected{"deadline= 10", "not a number..."},
                      Rejected{"deadline=18446744073709551616", "not a number..."},
                      Rejected{"Deadline=10", "unknown option: \"Deadline\" (names are case-sensitive: deadline)"},
                      // A percent of the limit, or 0 for off.
                      Rejected{"containerMemoryLimit=101",
                               "containerMemoryLimit=101 is out of range: a percent from 1 to 100, or 0 to switch it off"},
                      Rejected{"containerMemoryLimit=90%", "not a number: \"containerMemoryLimit=90%\"..."},
                      Rejected{"containerMemoryLimit=-1", "not a number..."},
                      Rejected{"containerMemoryLimit=18446744073709551616", "not a number..."},
                      Rejected{"containermemorylimit=90",
                               "unknown option: \"containermemorylimit\" (names are case-sensitive: "
                               "containerMemoryLimit)"},
                      Rejected{"bogus", "unknown option: \"bogus\" (help lists the options)"}));

// The options of the dump's rotation and compression and of the termination log.

struct DumpOptions {
    const char* options;
    // The first row, an empty option string, fixes the default at 3. An explicit 0 is accepted and
    // kept apart from it.
    std::uint64_t keep;
    std::uint64_t compression;
    // Three states: no value when the option is absent, "" when it was given empty, otherwise the
    // path.
    std::optional<std::string> termination_log;
};

void PrintTo(const DumpOptions& c, std::ostream* os) { *os << '"' << c.options << '"'; }

class AcceptedDumpOptions : public ::testing::TestWithParam<DumpOptions> {};

TEST_P(AcceptedDumpOptions, GiveTheirFields) {
    // GetParam returns a reference to the stored row, so it can be called again for each
    // comparison.
    auto parsed = AgentParameters::parseParameters(GetParam().options);
    ASSERT_TRUE(parsed) << to_string(parsed.error());
    EXPECT_EQ(parsed->heap_dump_keep, GetParam().keep);
    EXPECT_EQ(parsed->heap_dump_compression, GetParam().compression);
    EXPECT_EQ(parsed->termination_log, GetParam().termination_log);
}

// Each row spells out all three fields, so it also shows that setting one option leaves the others
// at 3, 0 and no value. An explicit zero replaces an earlier number, as "+0" does after 9, whereas
// an empty value keeps it, as after 6.
INSTANTIATE_TEST_SUITE_P(
    Grammar, AcceptedDumpOptions,
    ::testing::Values(DumpOptions{"", 3, 0, std::nullopt}, DumpOptions{"heapDumpKeep=0", 0, 0, std::nullopt},
                      DumpOptions{"heapDumpKeep=10,heapDumpKeep=", 10, 0, std::nullopt},
                      DumpOptions{"heapDumpCompression=1", 3, 1, std::nullopt},
                      DumpOptions{"heapDumpCompression=9,heapDumpCompression=+0", 3, 0, std::nullopt},
                      DumpOptions{"heapDumpCompression=6,heapDumpCompression=", 3, 6, std::nullopt},
                      // An empty value switches the log off; the last one wins.
                      DumpOptions{"terminationLog=", 3, 0, ""},
                      DumpOptions{"terminationLog=/tmp/a=b", 3, 0, "/tmp/a=b"},
                      DumpOptions{"terminationLog=/x,terminationLog=", 3, 0, ""}));

struct RejectedDumpOption {
    const char* options;
    const char* message;  // its beginning
};

void PrintTo(const RejectedDumpOption& c, std::ostream* os) { *os << '"' << c.options << '"'; }

class RejectedDumpOptions : public ::testing::TestWithParam<RejectedDumpOption> {};

TEST_P(RejectedDumpOptions, NameTheItem) {
    auto parsed = AgentParameters::parseParameters(GetParam().options);
    ASSERT_FALSE(parsed);
    // Compared as a prefix throughout, so the rows need no dots as a marker and the hint after the
    // quoted item is left open.
    EXPECT_TRUE(to_string(parsed.error()).starts_with(GetParam().message)) << to_string(parsed.error());
}

// 10 is the first level above the range and gets the range message. 2^64 does not fit into 64 bits
// at all, so it fails earlier, as not being a number. The other rows are refused for their sign,
// their letters or the case of the name.
INSTANTIATE_TEST_SUITE_P(
    Grammar, RejectedDumpOptions,
    ::testing::Values(
        RejectedDumpOption{"heapDumpKeep=-1", "not a number: \"heapDumpKeep=-1\""},
        RejectedDumpOption{"heapDumpKeep=all", "not a number: \"heapDumpKeep=all\""},
        RejectedDumpOption{"heapDumpCompression=10",
                           "heapDumpCompression=10 is out of range: 0 for a plain dump, 1 to 9 for a gzip level"},
        RejectedDumpOption{"heapDumpCompression=gzip", "not a number: \"heapDumpCompression=gzip\""},
        RejectedDumpOption{"heapDumpCompression=18446744073709551616", "not a number: \"heapDumpCompression="},
        RejectedDumpOption{"TerminationLog=/x", "unknown option: \"TerminationLog\" (names are case-sensitive: "
                                                "terminationLog)"}));

struct GcAccepted {
    const char* options;
    // The rows list these numbers in the order time limit, heap limit, window. All are of the same
    // type, so the compiler would not notice two of them swapped.
    std::uint64_t time_limit;
    std::uint64_t heap_limit;
    std::uint64_t window;
};

// Guards against null because the first row of the table passes a null option string.
void PrintTo(const GcAccepted& a, std::ostream* os) { *os << '"' << (a.options ? a.options : "(null)") << '"'; }

class GcSpiralOptions : public ::testing::TestWithParam<GcAccepted> {};

TEST_P(GcSpiralOptions, GiveTheirLimits) {
    // Binding to local names keeps the comparisons short; the order follows the members of
    // GcAccepted.
    const auto& [options, time_limit, heap_limit, window] = GetParam();
    auto parsed = AgentParameters::parseParameters(options);
    ASSERT_TRUE(parsed) << to_string(parsed.error());
    EXPECT_EQ(parsed->gc_time_limit, time_limit);
    EXPECT_EQ(parsed->gc_heap_limit, heap_limit);
    EXPECT_EQ(parsed->gc_window, window);
}

// The null row fixes the defaults at 80, 90 and 30. The second and third rows reach the bounds:
// both percentages may be 0, the time limit may be 100, and the window may be 3600, while its
// lower bound is 1. An empty value keeps what was there, either an earlier 70 or the default.
INSTANTIATE_TEST_SUITE_P(
    Table, GcSpiralOptions,
    ::testing::Values(GcAccepted{nullptr, 80, 90, 30}, GcAccepted{"gcTimeLimit=0", 0, 90, 30},
                      GcAccepted{"gcTimeLimit=100,gcHeapLimit=0,gcWindow=3600", 100, 0, 3600},
                      GcAccepted{"gcTimeLimit=+75,gcHeapLimit=+95", 75, 95, 30},
                      GcAccepted{"gcWindow=1", 80, 90, 1}, GcAccepted{"gcWindow=010", 80, 90, 10},
                      GcAccepted{"gcTimeLimit=70,gcTimeLimit=", 70, 90, 30},
                      GcAccepted{"gcHeapLimit=,gcWindow=", 80, 90, 30}));

struct GcRejected {
    const char* options;
    const char* error;
};

void PrintTo(const GcRejected& r, std::ostream* os) { *os << '"' << r.options << '"'; }

class GcSpiralOptionsRefused : public ::testing::TestWithParam<GcRejected> {};

TEST_P(GcSpiralOptionsRefused, WithTheUsualLine) {
    auto parsed = AgentParameters::parseParameters(GetParam().options);
    ASSERT_FALSE(parsed);
    // Compares the whole message, not its beginning, so a changed hint or example shows up here
    // too.
    EXPECT_EQ(to_string(parsed.error()), GetParam().error);
}

// 101 and 3601 are each one past the bound. A percentage may carry a plus sign, but the window may
// not, hence the "digits only" in its message. The row with 2^64 has the right form but too large
// a value, so its text names the range instead of asking for digits.
INSTANTIATE_TEST_SUITE_P(
    Table, GcSpiralOptionsRefused,
    ::testing::Values(
        GcRejected{"gcTimeLimit=101", "gcTimeLimit=101 is too large: a percentage, at most 100"},
        GcRejected{"gcHeapLimit=1000", "gcHeapLimit=1000 is too large: a percentage, at most 100"},
        GcRejected{"gcTimeLimit=-1", "not a number: \"gcTimeLimit=-1\" (gcTimeLimit takes digits, as gcTimeLimit=0)"},
        GcRejected{"gcHeapLimit=90%", "not a number: \"gcHeapLimit=90%\" (gcHeapLimit takes digits, as gcHeapLimit=95)"},
        GcRejected{"gcTimeLimit=18446744073709551616",
                   "not a number: \"gcTimeLimit=18446744073709551616\" (outside the unsigned 64-bit range)"},
        GcRejected{"gcWindow=0", "gcWindow=0 is too short: at least 1 second"},
        GcRejected{"gcWindow=3601", "gcWindow=3601 is too long: at most 3600 seconds"},
        GcRejected{"gcWindow=+5", "not a number: \"gcWindow=+5\" (gcWindow takes digits only, as gcWindow=60)"},
        GcRejected{"gcWindow=1.5", "not a number: \"gcWindow=1.5\" (gcWindow takes digits only, as gcWindow=60)"},
        GcRejected{"gcwindow=5", "unknown option: \"gcwindow\" (names are case-sensitive: gcWindow)"},
        GcRejected{"gcTimeLimit", "gcTimeLimit needs a value, as gcTimeLimit=0"}));

}  // namespace
}  // namespace oomsentry

namespace oomsentry {
namespace {

// The evidence command and the flight recording.
TEST(EvidenceOptions, GiveTheirFieldsAnEmptyCommandNone) {
    struct Case {
        const char* options;
        // No value both when the option is absent and when it is given empty. This differs from
        // heapDumpPath and terminationLog, where an empty value is stored as "".
        std::optional<std::string> command;
        // The rows that leave the timeout alone use the constant, so a new default does not need
        // new rows.
        std::uint64_t timeout;
        std::optional<std::string> recording;
    };
    // An empty item works differently on the two kinds of field: after "/bin/ship" it removes the
    // command, but after 5 it keeps the timeout. The command is cut at the first "=" of its item,
    // so "/bin/ship=it" arrives whole.
    const Case cases[] = {
        {"", std::nullopt, DEFAULT_EVIDENCE_COMMAND_TIMEOUT, std::nullopt},
        {"evidenceCommand=/bin/ship=it", "/bin/ship=it", DEFAULT_EVIDENCE_COMMAND_TIMEOUT, std::nullopt},
        {"evidenceCommand=/bin/ship,evidenceCommand=", std::nullopt, DEFAULT_EVIDENCE_COMMAND_TIMEOUT, std::nullopt},
        {"evidenceCommandTimeout=5,evidenceCommandTimeout=", std::nullopt, 5, std::nullopt},
        {"flightRecordingPath=/r/%Y.jfr", std::nullopt, DEFAULT_EVIDENCE_COMMAND_TIMEOUT, "/r/%Y.jfr"},
    };
    for (const auto& c : cases) {
        auto parsed = AgentParameters::parseParameters(c.options);
        ASSERT_TRUE(parsed) << c.options << ": " << to_string(parsed.error());
        EXPECT_EQ(parsed->evidence_command, c.command) << c.options;
        EXPECT_EQ(parsed->evidence_command_timeout, c.timeout) << c.options;
        // The recording's path is compared with its "%Y" still in place: parsing does not expand
        // conversions.
        EXPECT_EQ(parsed->flight_recording_path, c.recording) << c.options;
    }
    // std::pair turns both literals into plain character pointers, which gives the elements one
    // common type despite their different lengths; the braced list needs that.
    for (const auto& [options, error] :
         {std::pair{"evidenceCommandTimeout=0", "evidenceCommandTimeout=0 is too short: at least 1 second"},
          std::pair{"evidenceCommandTimeout=+5", "not a number: \"evidenceCommandTimeout=+5\" (evidenceCommandTimeout takes digits only, as "
                              "evidenceCommandTimeout=120)"},
          std::pair{"evidenceCommandTimeout=5m", "not a number: \"evidenceCommandTimeout=5m\" (evidenceCommandTimeout takes digits only, as "
                              "evidenceCommandTimeout=120)"}}) {
        // The timeout follows the same rule as deadline: at least 1, no sign and no unit, so "5m"
        // is refused and not read as 5.
        auto parsed = AgentParameters::parseParameters(options);
        ASSERT_FALSE(parsed) << options;
        EXPECT_EQ(to_string(parsed.error()), error);
    }
}

}  // namespace
}  // namespace oomsentry
