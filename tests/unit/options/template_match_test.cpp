// Telling the names a dump path template could have produced from the others.

#include <gtest/gtest.h>

#include <random>

#include "options/pathtemplate.hpp"

namespace oomsentry {
namespace {

// Every conversion, every flag: whatever a time expands a template to, the
// template matches it back.
TEST(TemplateMatch, MatchesEveryExpansion) {
    const char* templates[] = {
        "/d/heap-%Y%m%d-%H%M%S.hprof", "/d/%s.hprof", "/d/%F_%T%.f.hprof", "/d/%+.hprof", "/d/%c.hprof",
        "/d/%D-%r-%v.hprof", "/d/%e%k%l|%-d%_m%0e|%-Y.hprof", "/d/%a%A%b%B%h%p%P%Z%z%:z.hprof",
        "/d/%C%y%G%g%V%U%W%u%w%j.hprof", "/d/%f%3f%6f%9f%.3f%.6f%.9f.hprof", "/d/%t%n%%%R%X%x.hprof",
        "/d/%_s %-S %_H.hprof"};
    std::mt19937_64 random(19);
    std::uniform_int_distribution<std::int64_t> seconds(0, 4'102'444'800);  // up to 2100
    for (int i = 0; i < 300; ++i) {
        // Whole seconds, whole milliseconds and any nanosecond: %.f differs on each.
        const std::int32_t nanos[] = {0, 250'000'000, static_cast<std::int32_t>(random() % 1'000'000'000)};
        WallTime time{seconds(random), nanos[i % 3]};
        for (const char* tmpl : templates) {
            auto name = expand_path_template(tmpl, time);
            ASSERT_TRUE(name) << tmpl;
            EXPECT_TRUE(could_expand_to(tmpl, *name)) << tmpl << " -> " << *name;
        }
    }
}

struct Case {
    const char* tmpl;
    const char* name;
    bool matches;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.tmpl << " ~ " << c.name; }

class TemplateMatchCases : public ::testing::TestWithParam<Case> {};

TEST_P(TemplateMatchCases, AcceptOnlyWhatTheConversionsGive) {
    EXPECT_EQ(could_expand_to(GetParam().tmpl, GetParam().name), GetParam().matches);
}

INSTANTIATE_TEST_SUITE_P(
    Names, TemplateMatchCases,
    ::testing::Values(Case{"/d/heap-%Y%m%d-%H%M%S.hprof", "/d/heap-20261221-044500.hprof", true},
                      // A digit short, a letter for a digit, another ending, another directory.
                      Case{"/d/heap-%Y%m%d-%H%M%S.hprof", "/d/heap-20261221-04450.hprof", false},
                      Case{"/d/heap-%Y%m%d-%H%M%S.hprof", "/d/heap-2026122x-044500.hprof", false},
                      Case{"/d/heap-%Y%m%d-%H%M%S.hprof", "/d/heap-20261221-044500.hprof.old", false},
                      Case{"/d/heap-%Y%m%d-%H%M%S.hprof", "/e/heap-20261221-044500.hprof", false},
                      Case{"/d/heap-%Y%m%d-%H%M%S.hprof", "/d/heap-anything.hprof", false},
                      Case{"/d/heap-%Y%m%d-%H%M%S.hprof", "/d/other.hprof", false},
                      Case{"/d/%s.hprof", "/d/1797825906.hprof", true},
                      Case{"/d/%s.hprof", "/d/.hprof", false},
                      Case{"/d/%s.hprof", "/d/12a.hprof", false},
                      Case{"/d/%b-%d.hprof", "/d/Dec-21.hprof", true},
                      Case{"/d/%b-%d.hprof", "/d/Foo-21.hprof", false},
                      Case{"/d/%e.hprof", "/d/ 5.hprof", true},
                      Case{"/d/%e.hprof", "/d/5.hprof", false},
                      Case{"/d/%-e.hprof", "/d/5.hprof", true},
                      Case{"/d/%.f.hprof", "/d/.hprof", true},
                      Case{"/d/%.f.hprof", "/d/.1234.hprof", false},
                      Case{"/d/%.f.hprof", "/d/.123456.hprof", true},
                      Case{"/d/%D.hprof", "/d/12/21/26.hprof", true},
                      // Literal text, a percent sign included, must be there as written.
                      Case{"/d/100%%-%H.hprof", "/d/100%-04.hprof", true},
                      Case{"/d/100%%-%H.hprof", "/d/100-04.hprof", false},
                      Case{"/d/fixed.hprof", "/d/fixed.hprof", true},
                      Case{"/d/fixed.hprof", "/d/fixed2.hprof", false},
                      Case{"/d/%Q.hprof", "/d/%Q.hprof", false}));

// Many conversions that each take a run of digits against a long run of
// digits: every (conversion, position) pair is tried once, not every split.
TEST(TemplateMatch, ManyOpenConversionsOnALongNameStayCheap) {
    std::string tmpl = "/d/";
    for (int i = 0; i < 40; ++i) tmpl += "%s";
    tmpl += "x.hprof";
    std::string name = "/d/" + std::string(400, '7') + ".hprof";
    EXPECT_FALSE(could_expand_to(tmpl, name));
}

}  // namespace
}  // namespace oomsentry
