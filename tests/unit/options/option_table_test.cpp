/*
 * Holds the option table, the parser and the help text to one another, so that an option known to
 * one but not to the others fails here. The first test sends a value through parseParameters for
 * each option in the table and reads it back with default_text. The next two look up the options'
 * rows in the help lines and check their form and alignment. The last two cover help and version,
 * which are requests only as the whole option string.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>

#include "options/parms.hpp"

namespace oomsentry {
namespace {

// For each option a value other than its default: help must show, for a
// record the parser gave that value, exactly that value, so the text reads
// the field the parser sets. A new option without a value here fails below.
const std::map<std::string, std::string> OTHER_VALUES = {
    {"time", "-7"},
    {"count", "7"},
    {"printHeapHistogram", "1"},
    {"heapHistogramMaxEntries", "7"},
    {"heapDumpPath", "/d/h.hprof"},
    {"printMemoryUsage", "0"},
    {"heapDumpKeep", "7"},
    {"heapDumpCompression", "7"},
    {"terminationLog", "/t/why"},
    {"containerMemoryLimit", "7"},
    {"deadline", "7"},
    {"gcTimeLimit", "7"},
    {"gcHeapLimit", "7"},
    {"gcWindow", "7"},
    {"flightRecordingPath", "/d/r.jfr"},
    {"evidenceCommand", "/bin/ship"},
    {"evidenceCommandTimeout", "7"},
};

TEST(OptionTable, EachOptionsHelpShowsTheFieldItsParserSets) {
    AgentParameters defaults;
    std::set<std::string> seen;
    for (const OptionSpec& option : option_table()) {
        std::string name(option.name);
        SCOPED_TRACE(name);
        // insert reports false in second when the name was already there.
        EXPECT_TRUE(seen.insert(name).second) << "listed twice";
        auto other = OTHER_VALUES.find(name);
        ASSERT_NE(other, OTHER_VALUES.end()) << "no case for this option";
        // Were the test value equal to the default, the comparison after the parse would pass even
        // if the parser had set nothing.
        ASSERT_NE(option.default_text(defaults), other->second);
        // For time this parses "time=-7", and default_text on the resulting record must then give
        // "-7".
        auto parsed = AgentParameters::parseParameters((name + "=" + other->second).c_str());
        ASSERT_TRUE(parsed) << to_string(parsed.error());
        EXPECT_EQ(option.default_text(*parsed), other->second);
        // And every other option still shows its default.
        for (const OptionSpec& rest : option_table()) {
            if (rest.name == option.name) continue;
            // Catches two options that share a field, and a parser that writes to a neighbour's
            // field.
            EXPECT_EQ(rest.default_text(*parsed), rest.default_text(defaults)) << rest.name;
        }
    }
    // The other direction: a value in the map whose option has left the table makes the sizes
    // differ.
    EXPECT_EQ(seen.size(), OTHER_VALUES.size());
}

TEST(OptionTable, HelpListsEveryOptionOnceWithItsDefaultAndAnswersOnlyTheWholeWord) {
    auto lines = info_lines(InfoRequest::Help);
    ASSERT_FALSE(lines.empty());
    // rfind with position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(lines[0].rfind("oomsentry " + std::string(agent_version()) + ": -agentpath:", 0), 0u) << lines[0];
    AgentParameters defaults;
    for (const OptionSpec& option : option_table()) {
        // The blank at the end closes the default: a row with 30 would not pass for a default of
        // 3.
        std::string head = "  " + std::string(option.name) + "=" + option.default_text(defaults) + " ";
        auto count = std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.starts_with(head); });
        EXPECT_EQ(count, 1) << head;
    }
    for (const std::string& line : lines) {
        EXPECT_EQ(line.find('\n'), std::string::npos) << line;
        EXPECT_LE(line.size(), 132u) << line;
    }
    EXPECT_EQ(info_lines(InfoRequest::Version), std::vector<std::string>{"oomsentry " + std::string(agent_version())});
}

// The descriptions start in one column, the longest default included, and the
// path's conversions beyond strftime's are named.
TEST(OptionTable, HelpAlignsItsRowsAndNamesThePathsConversions) {
    auto lines = info_lines(InfoRequest::Help);
    AgentParameters defaults;
    // Collects the column where each description starts. A set keeps equal values once, so a
    // single element at the end means that all rows line up.
    std::set<std::size_t> columns;
    for (const OptionSpec& option : option_table()) {
        std::string head = "  " + std::string(option.name) + "=" + option.default_text(defaults);
        auto line = std::find_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.starts_with(head + " "); });
        ASSERT_NE(line, lines.end()) << head;
        // A row without its description gives npos, which would stand out as a further column.
        columns.insert(line->find(option.description));
    }
    for (const char* request : {"  help ", "  version "}) {
        auto line = std::find_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.starts_with(request); });
        ASSERT_NE(line, lines.end()) << request;
        // These two rows are not in the option table, so their description is taken to be the
        // first non-blank after the word. For "  help " the search starts at index 7.
        columns.insert(line->find_first_not_of(' ', std::string_view(request).size()));
    }
    EXPECT_EQ(columns.size(), 1u) << "the descriptions start in " << columns.size() << " columns";
    auto conversions = std::find_if(lines.begin(), lines.end(), [](const std::string& l) { return l.starts_with("In heapDumpPath:"); });
    ASSERT_NE(conversions, lines.end());
    // strftime's %p is AM or PM, whereas the JVM's own file options such as ErrorFile use %p for
    // the process id. The help has to tell users which one applies.
    for (const char* name : {"%{pid}", "%{hostname}", "%{env:NAME}", "%p is AM or PM"}) {
        EXPECT_NE(conversions->find(name), std::string::npos) << name;
    }
}

TEST(OptionTable, OnlyTheWholeStringHelpOrVersionIsARequest) {
    EXPECT_EQ(info_request("help"), InfoRequest::Help);
    EXPECT_EQ(info_request("version"), InfoRequest::Version);
    // The cast gives the null the same type as the literals; a bare nullptr would keep the list's
    // type from being deduced.
    for (const char* options : {static_cast<const char*>(nullptr), "", "HELP", " help", "help,", "help=1",
                                "count=1,help", "version=", "--help", "-version"}) {
        EXPECT_EQ(info_request(options), std::nullopt) << (options ? options : "(null)");
    }
}

TEST(OptionTable, HelpOrVersionInsideAnOptionStringIsAnOrdinaryBadItem) {
    struct Case {
        const char* options;
        std::string error;
    };
    // The hint follows the name alone, without its value: "help=1" is reported as "help". In
    // "count=1,help" the valid first item does not save the second.
    const std::string alone = " (help and version work as the whole option string alone)";
    for (const Case& c : {Case{"help=1", "unknown option: \"help\"" + alone},
                          Case{"count=1,help", "unknown option: \"help\"" + alone},
                          Case{"help,", "unknown option: \"help\"" + alone},
                          Case{"version=1", "unknown option: \"version\"" + alone}}) {
        auto parsed = AgentParameters::parseParameters(c.options);
        ASSERT_FALSE(parsed) << c.options;
        EXPECT_EQ(to_string(parsed.error()), c.error);
    }
}

}  // namespace
}  // namespace oomsentry
