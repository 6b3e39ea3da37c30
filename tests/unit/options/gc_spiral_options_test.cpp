/*
 * Feeds option strings to AgentParameters::parseParameters and checks the three gc limits that
 * result, or the error text. One table pairs accepted strings with all three numbers, the other
 * pairs refused strings with their complete message, so rewording a message means changing its row
 * here.
 */
#include <gtest/gtest.h>

#include "options/parms.hpp"

namespace oomsentry {
namespace {

struct GcAccepted {
    const char* options;
    std::uint64_t time_limit;
    std::uint64_t heap_limit;
    std::uint64_t window;
};

// One row passes null options, and streaming a null const char* is undefined behaviour, so a
// substitute text is printed.
void PrintTo(const GcAccepted& a, std::ostream* os) { *os << '"' << (a.options ? a.options : "(null)") << '"'; }

class GcSpiralOptions : public ::testing::TestWithParam<GcAccepted> {};

TEST_P(GcSpiralOptions, GiveTheirLimits) {
    const auto& [options, time_limit, heap_limit, window] = GetParam();
    auto parsed = AgentParameters::parseParameters(options);
    ASSERT_TRUE(parsed) << parsed.error();
    EXPECT_EQ(parsed->gc_time_limit, time_limit);
    EXPECT_EQ(parsed->gc_heap_limit, heap_limit);
    EXPECT_EQ(parsed->gc_window, window);
}

// The null row pins the defaults 50, 90 and 10, and the others change only the fields they name.
// The bounds are inclusive: 0 and 100 for the percentages, 1 and 3600 for the window. Numbers are
// read as decimal, so 030 gives 30 and not the octal 24. An empty value keeps the earlier number,
// or the default if there was none.
INSTANTIATE_TEST_SUITE_P(
    Table, GcSpiralOptions,
    ::testing::Values(GcAccepted{nullptr, 50, 90, 10}, GcAccepted{"gcTimeLimit=0", 0, 90, 10},
                      GcAccepted{"gcTimeLimit=100,gcHeapLimit=0,gcWindow=3600", 100, 0, 3600},
                      GcAccepted{"gcTimeLimit=+75,gcHeapLimit=+95", 75, 95, 10},
                      GcAccepted{"gcWindow=1", 50, 90, 1}, GcAccepted{"gcWindow=030", 50, 90, 30},
                      GcAccepted{"gcTimeLimit=70,gcTimeLimit=", 70, 90, 10},
                      GcAccepted{"gcHeapLimit=,gcWindow=", 50, 90, 10}));

struct GcRejected {
    const char* options;
    const char* error;
};

void PrintTo(const GcRejected& r, std::ostream* os) { *os << '"' << r.options << '"'; }

class GcSpiralOptionsRefused : public ::testing::TestWithParam<GcRejected> {};

TEST_P(GcSpiralOptionsRefused, WithTheUsualLine) {
    auto parsed = AgentParameters::parseParameters(GetParam().options);
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error(), GetParam().error);
}

// 101, 0 and 3601 lie one step outside the accepted ranges. The window takes digits only, so +5 is
// refused although gcTimeLimit=+75 is accepted. An item without an equals sign is an invalid
// option, while a well-formed item with an unlisted name is an unknown one.
INSTANTIATE_TEST_SUITE_P(
    Table, GcSpiralOptionsRefused,
    ::testing::Values(
        GcRejected{"gcTimeLimit=101", "gcTimeLimit=101 is too large: a percentage, at most 100"},
        GcRejected{"gcHeapLimit=1000", "gcHeapLimit=1000 is too large: a percentage, at most 100"},
        GcRejected{"gcTimeLimit=-1", "not a number: gcTimeLimit=-1 (invalid digit)"},
        GcRejected{"gcHeapLimit=90%", "not a number: gcHeapLimit=90% (invalid digit)"},
        GcRejected{"gcTimeLimit=18446744073709551616",
                   "not a number: gcTimeLimit=18446744073709551616 (outside the unsigned 64-bit range)"},
        GcRejected{"gcWindow=0", "gcWindow=0 is too short: at least 1 second"},
        GcRejected{"gcWindow=3601", "gcWindow=3601 is too long: at most 3600 seconds"},
        GcRejected{"gcWindow=+5", "not a number: gcWindow=+5 (digits only)"},
        GcRejected{"gcWindow=1.5", "not a number: gcWindow=1.5 (invalid digit)"},
        GcRejected{"gcwindow=5", "unknown option: gcwindow (help lists the options)"},
        GcRejected{"gcTimeLimit", "invalid option: gcTimeLimit"}));

}  // namespace
}  // namespace oomsentry
