// The options of the dump's rotation and compression and of the termination log.

#include <gtest/gtest.h>

#include "options/parms.hpp"

namespace oomsentry {
namespace {

// A row states the outcome for all three fields, defaults included, so an option that also
// disturbs another of them is caught.
struct DumpOptions {
    const char* options;
    std::uint64_t keep;
    std::uint64_t compression;
    // Optional, because an option that was not given and one given with an empty value are
    // different outcomes.
    std::optional<std::string> termination_log;
};

// googletest finds this by argument-dependent lookup; without it a failing case would be shown as
// the raw bytes of the struct.
void PrintTo(const DumpOptions& c, std::ostream* os) { *os << '"' << c.options << '"'; }

class AcceptedDumpOptions : public ::testing::TestWithParam<DumpOptions> {};

TEST_P(AcceptedDumpOptions, GiveTheirFields) {
    auto parsed = AgentParameters::parseParameters(GetParam().options);
    ASSERT_TRUE(parsed) << parsed.error();
    EXPECT_EQ(parsed->heap_dump_keep, GetParam().keep);
    EXPECT_EQ(parsed->heap_dump_compression, GetParam().compression);
    EXPECT_EQ(parsed->termination_log, GetParam().termination_log);
}

// For the two numbers an empty value leaves the earlier one standing: heapDumpKeep=10 followed by
// heapDumpKeep= stays at 10. A real value replaces it, so 9 followed by +0 ends at 0, with the
// plus sign accepted. Only the first equals sign separates name from value, which is why /tmp/a=b
// survives whole.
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
    // A prefix is enough, so a row may stop before the detail that the parser adds after the item.
    EXPECT_TRUE(parsed.error().starts_with(GetParam().message)) << parsed.error();
}

// 18446744073709551616 is 2^64, one more than a 64-bit field can hold. It must be refused, not
// wrapped to 0, which would pass as a valid compression value. Option names are case-sensitive, so
// TerminationLog is unknown.
INSTANTIATE_TEST_SUITE_P(
    Grammar, RejectedDumpOptions,
    ::testing::Values(
        RejectedDumpOption{"heapDumpKeep=-1", "not a number: heapDumpKeep=-1"},
        RejectedDumpOption{"heapDumpKeep=all", "not a number: heapDumpKeep=all"},
        RejectedDumpOption{"heapDumpCompression=10",
                           "heapDumpCompression=10 is out of range: 0 for a plain dump, 1 to 9 for a gzip level"},
        RejectedDumpOption{"heapDumpCompression=gzip", "not a number: heapDumpCompression=gzip"},
        RejectedDumpOption{"heapDumpCompression=18446744073709551616", "not a number: heapDumpCompression="},
        RejectedDumpOption{"TerminationLog=/x", "unknown option: TerminationLog"}));

}  // namespace
}  // namespace oomsentry
