/*
 * Checks the handling of dump path templates from several sides: process names are bound into a
 * template first, time conversions are expanded second, and a matcher tells whether a given name
 * could have come from the result. Expansion is compared with the system's date program where the
 * two agree by design, and with tables written by hand elsewhere. The matcher is fed both real
 * expansions and near misses. Errors are compared as whole texts, so rewording a message means
 * changing its table row too. Binding has to come before expansion, because a named conversion
 * left in the template is an error there.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <unistd.h>

#include "options/pathtemplate.hpp"

namespace oomsentry {
namespace {

// `date -u -d @SECONDS +FORMAT` in the C locale, without its final line feed.
std::string gnu_date(std::int64_t seconds, const std::string& format) {
    // The format sits between single quotes in a shell command, so it must not hold a single quote
    // itself. Sending stderr into the pipe puts date's own complaint into the output, where the
    // exit status check below can print it.
    const std::string command =
        "LC_ALL=C TZ=UTC date -u -d @" + std::to_string(seconds) + " '+" + format + "' 2>&1";
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        // A function that returns a value cannot use the ASSERT macros, so the failure is recorded
        // and an empty string goes back. The caller then finds one piece where it wants one for
        // each format, and stops.
        ADD_FAILURE() << "cannot run: " << command;
        return {};
    }
    std::string output;
    char buffer[4096];
    // The output is read to its end before pclose: closing early could end date with a broken
    // pipe, and its exit status would then look like a failure.
    std::size_t n = 0;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
    EXPECT_EQ(pclose(pipe), 0) << command << ": " << output;
    // Only the one line feed that date adds is taken off. A line feed that a %n in the middle of
    // the format gave is part of the answer and stays.
    if (!output.empty() && output.back() == '\n') output.pop_back();
    return output;
}

// The error is read only when the expectation fails, since the macro evaluates its message only
// then. In that case the caller gets "<error>", which equals no expected text here, so its
// comparison fails as well instead of reading a missing value.
std::string expand(std::string_view tmpl, std::int64_t seconds, std::int32_t nanoseconds = 0) {
    auto result = expand_path_template(tmpl, WallTime{seconds, nanoseconds});
    EXPECT_TRUE(result.has_value()) << tmpl << ": " << to_string(result.error());
    return result.value_or("<error>");
}

// Needs a date program that takes -d @SECONDS. All formats go into one call for each time: 13
// times by 106 formats cost 13 processes instead of 1378.
TEST(PathTemplate, AgreesWithGnuDate) {
    const std::int64_t times[] = {
        1709208000,    // 2024-02-29 12:00:00, a leap day at noon
        1609459199,    // 2020-12-31 23:59:59, in ISO week 53 of 2020
        1609459200,    // 2021-01-01 00:00:00, midnight, still ISO 2020-W53
        1451606400,    // 2016-01-01, ISO 2015-W53
        1230508800,    // 2008-12-29, a Monday in ISO 2009-W01
        951782400,     // 2000-02-29, leap by the 400-year rule
        1700000000,    // 2023-11-14 22:13:20, afternoon
        0,             // the epoch
        -1,            // 1969-12-31 23:59:59
        -2203891200,   // 1900-03-01, after the 28 February of a century year
        -30627456891,  // 0999-06-15 13:05:09, a year below 1000
        -62162078400,  // 0000-02-29 12:00:00, year 0 is a leap year
        253402300799,  // 9999-12-31 23:59:59
    };
    std::vector<std::string> formats = {
        "%Y", "%C", "%y", "%m", "%b", "%h", "%B", "%d", "%e", "%a", "%A", "%w", "%u", "%U", "%W",
        "%G", "%g", "%V", "%j", "%D", "%x", "%F", "%H", "%k", "%I", "%l", "%p", "%P", "%M", "%S",
        "%R", "%T", "%X", "%r", "%s", "%Z", "%z", "%:z", "%t", "%n", "%%",
        "plain text, spaces and /slashes/", "/dumps/heap-%Y%m%d-%H%M%S.hprof",
    };
    // Flags are tried only on conversions that give a number; before others they are an error. The
    // string_view keeps the literal's closing zero byte out of the loop, and the braces build a
    // three-character string such as "%-Y".
    for (const char number : std::string_view("YCymdewuUWGgVjHkIlMSs")) {
        for (const char flag : std::string_view("-_0")) formats.push_back(std::string{'%', flag, number});
    }
    // The bar works as a separator because no format in the list holds one or expands to one,
    // while spaces, slashes, tabs and line feeds do occur. A new format that contains a bar would
    // shift all pieces after it.
    std::string joined;
    for (const auto& format : formats) joined += (joined.empty() ? "" : "|") + format;

    for (const std::int64_t seconds : times) {
        const std::string oracle = gnu_date(seconds, joined);
        // One empty piece is there from the start, so n bars give n + 1 pieces and a conversion
        // that prints nothing still keeps its place. For the epoch, "1970|19|70" splits into
        // three.
        std::vector<std::string> expected(1);
        for (const char c : oracle) {
            if (c == '|') expected.emplace_back();
            else expected.back() += c;
        }
        // This has to stop the test, not just record a failure: the loop below uses the index of a
        // format to read its expected piece, and would run past the end if pieces were missing.
        ASSERT_EQ(expected.size(), formats.size()) << "date printed: " << oracle;
        for (std::size_t i = 0; i < formats.size(); ++i) {
            EXPECT_EQ(expand(formats[i], seconds), expected[i]) << formats[i] << " at @" << seconds;
        }
    }
}

// Holds conversions that date does not have, or writes in another way. A plain %.f takes the
// shortest of 0, 3, 6 or 9 digits that loses nothing: 120000000 ns gives ".120", 123456700 ns
// needs all nine. A given width cuts off instead of rounding, so %3f of 9999999 ns is "009".
TEST(PathTemplate, ConversionsThatGnuDateLacks) {
    struct Case {
        const char* tmpl;
        std::int64_t seconds;
        // May lie outside 0 to 999999999. Second 0 with -1 ns is the last nanosecond of 1969, and
        // 1500000000 ns moves second 0 on to 1 and leaves ".500".
        std::int32_t nanoseconds;
        const char* expected;
    };
    const std::int64_t leap_noon = 1709208000;  // 2024-02-29 12:00:00
    // Floor division keeps the two-digit year from going negative: year -1 is century -1 and year
    // 99, as -1 * 100 + 99 = -1, and -1199 is -12 and 1. At the largest int64 second, a nanosecond
    // count with a whole second in it has nowhere to carry to; the expected time stays within that
    // last second and does not wrap round to a negative year.
    const Case cases[] = {
        {"%f", leap_noon, 0, "000000000"},
        {"%f", leap_noon, 5, "000000005"},
        {"%-f", leap_noon, 5, "5"},
        {"%_f", leap_noon, 5, "        5"},
        {"x%.fy", leap_noon, 0, "xy"},
        {"%.f", leap_noon, 120000000, ".120"},
        {"%.f", leap_noon, 123456000, ".123456"},
        {"%.f", leap_noon, 123456700, ".123456700"},
        {"%.f", leap_noon, 1, ".000000001"},
        {"%.f", leap_noon, 999999999, ".999999999"},
        {"%.3f", leap_noon, 0, ".000"},
        {"%.3f", leap_noon, 123456789, ".123"},
        {"%.6f", leap_noon, 123456789, ".123456"},
        {"%.9f", leap_noon, 120000000, ".120000000"},
        {"%3f", leap_noon, 9999999, "009"},
        {"%6f", leap_noon, 123456789, "123456"},
        {"%6f", leap_noon, 0, "000000"},
        {"%9f", leap_noon, 1, "000000001"},
        {"%+", leap_noon, 0, "2024-02-29T12:00:00+00:00"},
        {"%+", leap_noon, 120000000, "2024-02-29T12:00:00.120+00:00"},
        {"%+", -1, 1000, "1969-12-31T23:59:59.000001+00:00"},
        {"%:z", leap_noon, 0, "+00:00"},
        {"%v", leap_noon, 0, "29-Feb-2024"},
        // GNU date writes the year of %c unpadded; here it is %Y, as everywhere else.
        {"%c", leap_noon, 0, "Thu Feb 29 12:00:00 2024"},
        {"%c", -30627456891, 0, "Sat Jun 15 13:05:09 0999"},
        {"%v", 1704153600, 0, " 2-Jan-2024"},
        // Negative years: a sign before at least four digits, floor division for %C, %y, %g.
        {"%Y|%C|%y|%G|%g|%F", -62198755200, 0, "-0001|-01|99|-0002|98|-0001-01-01"},
        {"%_Y|%-Y|%0Y|%_C", -62198755200, 0, "   -1|-1|-0001| -1"},
        {"%Y|%C|%y|%j", -100000000000, 0, "-1199|-12|01|046"},
        // Years past 9999 keep all their digits.
        {"%F %C %y", 253402300800, 0, "10000-01-01 100 00"},
        // Nanoseconds outside one second carry into the seconds.
        {"%+", 0, -1, "1969-12-31T23:59:59.999999999+00:00"},
        {"%s %.f", 0, 1500000000, "1 .500"},
        // The whole int64 range.
        {"%s %Y-%m-%d %H:%M:%S", std::numeric_limits<std::int64_t>::max(), 0,
         "9223372036854775807 292277026596-12-04 15:30:07"},
        {"%s %Y-%m-%d %H:%M:%S", std::numeric_limits<std::int64_t>::min(), 0,
         "-9223372036854775808 -292277022657-01-27 08:29:52"},
        {"%+", std::numeric_limits<std::int64_t>::max(), 1999999999,
         "292277026596-12-04T15:30:07.999999999+00:00"},
        // Text around conversions is copied byte for byte.
        {"caf\xc3\xa9 %% tab%tnl%n", 0, 0, "caf\xc3\xa9 % tab\tnl\n"},
        {"", 0, 0, ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(expand(c.tmpl, c.seconds, c.nanoseconds), c.expected)
            << c.tmpl << " at @" << c.seconds << " + " << c.nanoseconds << " ns";
    }
}

// A message quotes the template only as far as the first character that cannot continue a
// conversion. In "%.4f" that is the 4, since only 3, 6 and 9 are widths, whereas "%.3g" gets as
// far as the g. A template that ends in mid-conversion is reported as trailing, which is a
// different error from an unknown letter.
TEST(PathTemplate, BadTemplatesNameTheConversion) {
    struct Case {
        const char* tmpl;
        const char* error;
    };
    // Quotes and bytes outside ASCII appear escaped in the message. Of the two-byte character in
    // "%\xc3\xa9" only the first byte is named, as the conversion already ends there.
    const Case cases[] = {
        {"%Q", "unknown conversion \"%Q\""},
        {"/dumps/%Y/%N.hprof", "unknown conversion \"%N\""},
        {"/srv/100%/x", "unknown conversion \"%/\""},
        {"%Ey", "unknown conversion \"%E\""},
        {"%5Y", "unknown conversion \"%5\""},
        {"%.4f", "unknown conversion \"%.4\""},
        {"%.3g", "unknown conversion \"%.3g\""},
        {"%6d", "unknown conversion \"%6d\""},
        {"%::z", "unknown conversion \"%::\""},
        {"%#Y", "unknown conversion \"%#Y\""},
        {"%-Q", "unknown conversion \"%-Q\""},
        {"%--Y", "unknown conversion \"%--\""},
        {"%\xc3\xa9", "unknown conversion \"%\\xc3\""},
        {"%\"", "unknown conversion \"%\\\"\""},
        {"abc%", "trailing \"%\""},
        {"%Y%", "trailing \"%\""},
        {"%-", "trailing \"%-\""},
        {"%_", "trailing \"%_\""},
        {"%0", "trailing \"%0\""},
        {"%.", "trailing \"%.\""},
        {"%.3", "trailing \"%.3\""},
        {"%6", "trailing \"%6\""},
        {"%:", "trailing \"%:\""},
        {"%#z", "unsupported conversion \"%#z\""},
        {"%-b", "flag \"-\" before \"%b\", which is not a number"},
        {"%_F", "flag \"_\" before \"%F\", which is not a number"},
        {"%0+", "flag \"0\" before \"%+\", which is not a number"},
        {"%-%", "flag \"-\" before \"%%\", which is not a number"},
        {"%-.3f", "flag \"-\" before \"%.3f\", which is not a number"},
        {"%_6f", "flag \"_\" before \"%6f\", which is not a number"},
        {"%0:z", "flag \"0\" before \"%:z\", which is not a number"},
        {"%-#z", "unsupported conversion \"%-#z\""},
    };
    // The verdict is the template's alone: the load-time check holds for every later time.
    const WallTime times[] = {{0, 0}, {1709208000, 120000000}, {-62198755200, 999999999},
                              {std::numeric_limits<std::int64_t>::min(), 0}};
    for (const auto& c : cases) {
        for (const auto& time : times) {
            const auto result = expand_path_template(c.tmpl, time);
            // Comes before error() is read, which needs a failed result. The value is streamed
            // only if the expansion wrongly succeeded, so it exists whenever it is printed.
            ASSERT_FALSE(result.has_value()) << c.tmpl << " gave " << *result;
            EXPECT_EQ(to_string(result.error()), c.error) << c.tmpl;
        }
    }
}

// Telling the names a dump path template could have produced from the others.

// Every conversion, every flag: whatever a time expands a template to, the
// template matches it back.
TEST(TemplateMatch, MatchesEveryExpansion) {
    // Several templates put pieces of varying width side by side, so the matcher cannot settle for
    // the first length that fits. In "%T%.f.hprof" the fraction may be empty, and the dot after
    // the seconds then belongs to ".hprof"; in "%-d%_m" the day takes one or two digits.
    const char* templates[] = {
        "/d/heap-%Y%m%d-%H%M%S.hprof", "/d/%s.hprof", "/d/%F_%T%.f.hprof", "/d/%+.hprof", "/d/%c.hprof",
        "/d/%D-%r-%v.hprof", "/d/%e%k%l|%-d%_m%0e|%-Y.hprof", "/d/%a%A%b%B%h%p%P%Z%z%:z.hprof",
        "/d/%C%y%G%g%V%U%W%u%w%j.hprof", "/d/%f%3f%6f%9f%.3f%.6f%.9f.hprof", "/d/%t%n%%%R%X%x.hprof",
        "/d/%_s %-S %_H.hprof"};
    // The fixed seed repeats the same times on each run with a given standard library, so a
    // failure can be reproduced.
    std::mt19937_64 random(19);
    // Starting at the epoch keeps the years at four digits. Negative and longer years are covered
    // by expansion tests only, not by this round trip.
    std::uniform_int_distribution<std::int64_t> seconds(0, 4'102'444'800);  // up to 2100
    for (int i = 0; i < 300; ++i) {
        // Whole seconds, whole milliseconds and any nanosecond: %.f differs on each.
        const std::int32_t nanos[] = {0, 250'000'000, static_cast<std::int32_t>(random() % 1'000'000'000)};
        // Taking turns by i % 3 gives each of the three kinds 100 of the 300 rounds. The random
        // nanosecond is drawn in every round, used or not.
        WallTime time{seconds(random), nanos[i % 3]};
        for (const char* tmpl : templates) {
            auto name = expand_path_template(tmpl, time);
            ASSERT_TRUE(name) << tmpl;
            EXPECT_TRUE(could_expand_to(tmpl, *name)) << tmpl << " -> " << *name;
        }
    }
}

// Stands at namespace scope because the parameterized fixture below needs it. Tests that declare a
// local struct of the same name hide this one inside their bodies.
struct Case {
    const char* tmpl;
    const char* name;
    bool matches;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of Case.
// Without it a failing parameter would be printed as raw bytes, mostly pointer values.
void PrintTo(const Case& c, std::ostream* os) { *os << c.tmpl << " ~ " << c.name; }

class TemplateMatchCases : public ::testing::TestWithParam<Case> {};

// Each pair runs as a test of its own, so one wrong verdict does not hide the others.
TEST_P(TemplateMatchCases, AcceptOnlyWhatTheConversionsGive) {
    EXPECT_EQ(could_expand_to(GetParam().tmpl, GetParam().name), GetParam().matches);
}

// Padding and digit counts are part of the match: %e writes a space before a single digit, so " 5"
// fits and "5" does not, while %-e takes "5". The fraction ".1234" is refused because %.f gives 0,
// 3, 6 or 9 digits. A template with an unknown conversion matches nothing, not even its own text.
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

// Replicas sharing a directory: each one's template, its names filled in,
// matches its own dumps and not the others'.
TEST(TemplateMatch, WithTheProcessNamesMatchesOnlyThisProcesssDumps) {
    // The environment stays empty because the template below asks for no variable.
    auto names_of = [](std::string pid, std::string host) {
        return ProcessNames{.pid = std::move(pid), .hostname = std::move(host), .environment = {}};
    };
    const std::string tmpl = "/d/%{hostname}-%{pid}-%Y%m%d-%H%M%S.hprof";
    auto web_0 = bind_process_names(tmpl, names_of("7", "web-0"));
    auto web_1 = bind_process_names(tmpl, names_of("7", "web-1"));
    // The same host under another process id, as after a restart: dumps of the earlier process
    // must not count as its own.
    auto web_0_later = bind_process_names(tmpl, names_of("8", "web-0"));
    ASSERT_TRUE(web_0 && web_1 && web_0_later);
    // Binding left the time conversions in place, so the bound template expands like any other,
    // here to "/d/web-0-7-20251221-065320.hprof".
    auto dump_of_web_0 = expand_path_template(*web_0, WallTime{1'766'300'000, 0});
    ASSERT_TRUE(dump_of_web_0);
    EXPECT_TRUE(could_expand_to(*web_0, *dump_of_web_0)) << *dump_of_web_0;
    EXPECT_FALSE(could_expand_to(*web_1, *dump_of_web_0));
    EXPECT_FALSE(could_expand_to(*web_0_later, *dump_of_web_0));
    // A host name that only starts like this one's.
    auto web = bind_process_names(tmpl, names_of("7", "web"));
    ASSERT_TRUE(web);
    // The bound template reads "/d/web-7-" where the dump has "/d/web-0-7-". They agree up to the
    // second hyphen's place after the host's first part, and then a 7 is wanted where the name has
    // a 0.
    EXPECT_FALSE(could_expand_to(*web, *dump_of_web_0));
}

// Many conversions that each take a run of digits against a long run of
// digits: every (conversion, position) pair is tried once, not every split.
TEST(TemplateMatch, ManyOpenConversionsOnALongNameStayCheap) {
    // The x after the conversions occurs nowhere in the name, so the match must fail, and a
    // matcher that backtracks would go through every way of splitting 400 digits into 40 runs
    // before saying so. Remembering pairs leaves about 40 * 400 = 16000 steps. No time is
    // measured: a slow matcher shows as a test that does not finish.
    std::string tmpl = "/d/";
    for (int i = 0; i < 40; ++i) tmpl += "%s";
    tmpl += "x.hprof";
    std::string name = "/d/" + std::string(400, '7') + ".hprof";
    EXPECT_FALSE(could_expand_to(tmpl, name));
}

// A host and an environment with values that try to leave the directory.
ProcessNames test_names() {
    return ProcessNames{.pid = "4242",
                        .hostname = "api-7d9f-x2kq",
                        .environment = [](const std::string& name) -> std::optional<std::string> {
                            // EMPTY is set to an empty string, while names not listed give
                            // nullopt. The tests rely on the difference: the first binds to no
                            // text, the second is an error. The return type is spelled out because
                            // the branches return different types.
                            if (name == "POD") return "web-0";
                            if (name == "CLIMB") return "../../etc/x";
                            if (name == "DOT") return ".";
                            if (name == "DOTS") return "..";
                            if (name == "EMPTY") return "";
                            if (name == "WIDE") return "caf\xc3\xa9 %Y\t$HOME";
                            return std::nullopt;
                        }};
}

// The JVM's -XX:HeapDumpPath takes %p for the process id; here it is AM or PM.
TEST(PathTemplate, TellsAConversionFromTextThatOnlyLooksLikeIt) {
    struct Case {
        const char* tmpl;
        bool meridiem;
    };
    // A flag before the p does not hide it. In "%%p" the percent sign is literal, in "%{env:p}"
    // the letter belongs to a name, and %P is another conversion. %r prints AM or PM too but is
    // not a p. Templates with an unknown or unfinished conversion give false, even when a %p
    // follows as in "%Q%p".
    const Case cases[] = {
        {"/dumps/java_pid%p.hprof", true},   {"/dumps/%I%-p.hprof", true},     {"/d/%H%M%p-%S.hprof", true},
        {"/dumps/java_pid%%p.hprof", false}, {"/dumps/%{pid}p.hprof", false}, {"/d/%{env:p}%P.hprof", false},
        {"/dumps/%r.hprof", false},          {"/dumps/p.hprof", false},       {"/dumps/%Q%p.hprof", false},
        {"/dumps/%", false},                 {"/dumps/%{pid", false},
    };
    for (const Case& c : cases) EXPECT_EQ(uses_conversion(c.tmpl, 'p'), c.meridiem) << c.tmpl;
}

TEST(ProcessNames, StandForThisProcessAndNeverForAnotherDirectory) {
    struct Case {
        const char* tmpl;
        // The template after binding, not yet a file name: its time conversions are still to be
        // expanded.
        const char* bound;
    };
    // Unwanted bytes become one underscore each, so the two-byte letter in WIDE gives two. A
    // component that a name takes part in must not come out as one or two dots: the dot from DOT
    // is replaced, and where EMPTY adds nothing the template's own dots are. In CLIMB the dots may
    // stay, because with its slashes replaced the component is longer than "..". Unknown time
    // conversions such as %Q are left for expansion to reject.
    const Case cases[] = {
        {"/d/heap-%{pid}.hprof", "/d/heap-4242.hprof"},
        {"/d/%{hostname}/%Y%m%d.hprof", "/d/api-7d9f-x2kq/%Y%m%d.hprof"},
        {"/d/%{env:POD}-%{pid}-%H.hprof", "/d/web-0-4242-%H.hprof"},
        // No value adds a component or climbs out of one, alone or beside a dot.
        {"/d/%{env:CLIMB}.hprof", "/d/.._.._etc_x.hprof"},
        {"/d/%{env:DOTS}/h.hprof", "/d/__/h.hprof"},
        {"/d/.%{env:DOT}/h.hprof", "/d/._/h.hprof"},
        {"/d/%{env:DOT}%{env:DOT}/h.hprof", "/d/__/h.hprof"},
        {"/d/%{env:EMPTY}h.hprof", "/d/h.hprof"},
        // Nor empty values between dots, which alone are no dots.
        {"/d/sub/.%{env:EMPTY}.%{env:EMPTY}/x.hprof", "/d/sub/__/x.hprof"},
        {"/d/.%{env:EMPTY}/h.hprof", "/d/_/h.hprof"},
        {"/d/%{env:EMPTY}/h.hprof", "/d//h.hprof"},
        // The template's own dots stay.
        {"/d/../%{env:POD}/./h.hprof", "/d/../web-0/./h.hprof"},
        // Nor a conversion, a byte outside ASCII or a tab.
        {"/d/%{env:WIDE}.hprof", "/d/caf____Y__HOME.hprof"},
        // Time conversions, flags and a literal "%{" go through as written.
        {"/d/%%{pid}-%-d%{pid}.hprof", "/d/%%{pid}-%-d4242.hprof"},
        {"/d/%Q%{pid}", "/d/%Q4242"},
        {"/d/plain.hprof", "/d/plain.hprof"},
    };
    for (const auto& c : cases) {
        auto bound = bind_process_names(c.tmpl, test_names());
        ASSERT_TRUE(bound.has_value()) << c.tmpl << ": " << to_string(bound.error());
        EXPECT_EQ(*bound, c.bound) << c.tmpl;
    }
    // Runs both steps in order. Binding has to keep "%%" doubled: reduced to a single percent
    // sign, it would leave "%{pid}" for expansion, which knows no such conversion.
    EXPECT_EQ(expand(*bind_process_names("/d/%%{pid}-%{pid}.hprof", test_names()), 0), "/d/%{pid}-4242.hprof");
}

TEST(ProcessNames, ThatCannotBeFilledInAreNamed) {
    struct Case {
        const char* tmpl;
        const char* error;
    };
    // Names are case-sensitive. An env name that is empty or holds a slash makes the conversion
    // unknown rather than the variable unset, and a missing brace quotes everything from "%{" to
    // the template's end.
    const Case cases[] = {
        {"/d/%{env:POD_NAME}.hprof", "\"%{env:POD_NAME}\": the environment variable POD_NAME is not set"},
        {"/d/%{user}.hprof", "unknown conversion \"%{user}\""},
        {"/d/%{env:}.hprof", "unknown conversion \"%{env:}\""},
        {"/d/%{env:A/B}.hprof", "unknown conversion \"%{env:A/B}\""},
        {"/d/%{PID}.hprof", "unknown conversion \"%{PID}\""},
        {"/d/%{pid.hprof", "unterminated conversion \"%{pid.hprof\""},
    };
    for (const auto& c : cases) {
        auto bound = bind_process_names(c.tmpl, test_names());
        ASSERT_FALSE(bound.has_value()) << c.tmpl << " -> " << *bound;
        EXPECT_EQ(to_string(bound.error()), c.error) << c.tmpl;
    }
    ProcessNames no_host = test_names();
    // An empty optional stands for a host name that could not be read. It is an error only for a
    // template that asks for it.
    no_host.hostname.reset();
    EXPECT_EQ(to_string(bind_process_names("/d/%{hostname}.hprof", no_host).error()),
              "\"%{hostname}\": the host name cannot be had");
    // Unbound, a named conversion is no time conversion.
    EXPECT_EQ(to_string(expand_path_template("/d/%{pid}.hprof", WallTime{0, 0}).error()), "unknown conversion \"%{\"");
}

TEST(ProcessNames, OfThisProcessAreItsOwn) {
    // Taken before the variable is set below, so the test also shows that the environment is
    // looked up at each call and not copied here.
    ProcessNames names = this_process_names();
    EXPECT_EQ(names.pid, std::to_string(::getpid()));
    // Zero-filled and passed with one byte less than its size, because gethostname need not
    // terminate a name that it cuts short.
    char host[256] = {};
    ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
    EXPECT_EQ(names.hostname, std::string(host));
    ::setenv("OOMSENTRY_TEST_VALUE", "v/1", 1);
    // The slash comes back unchanged: lookup gives the raw value, and replacing characters is left
    // to binding.
    EXPECT_EQ(names.environment("OOMSENTRY_TEST_VALUE"), "v/1");
    ::unsetenv("OOMSENTRY_TEST_VALUE");
    EXPECT_EQ(names.environment("OOMSENTRY_TEST_VALUE"), std::nullopt);
}

}  // namespace
}  // namespace oomsentry
