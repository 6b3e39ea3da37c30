/*
 * Checks how the text of the JVM's class histogram becomes HistogramRow values. Each test builds a
 * table as a string, mostly from the shared HEADER plus rows and a Total line, passes it to
 * parse_class_histogram, and compares either the rows or the error's text. Together they fix the
 * contract: a table that is complete and adds up gives its rows in order with names turned into
 * JVM signatures, and anything else gives an error that names the line.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "heap/class_histogram_text.hpp"

namespace oomsentry::heap {

// For gtest's messages: found by argument-dependent lookup.
void PrintTo(const HistogramRow& row, std::ostream* os) {
    *os << "{" << row.signature << ", " << row.instances << ", " << row.bytes << "}";
}

namespace {

const std::string HEADER =
    " num     #instances         #bytes  class name (module)\n"
    "-------------------------------------------------------\n";

// As JDK 17 and JDK 25 print it (the JVM's own text, cut to a few rows).
TEST(ClassHistogramText, ReadsTheJvmsTablesOfJdk17And25) {
    // The Total line has to equal the sums of the rows, here 7210 + 1426 + 1 + 1 + 2 = 8640
    // instances, so changing a row means changing it too. This table ends without a line feed and
    // the next one with it; both must be read.
    const std::string jdk17 = HEADER +
                              "   1:          7210         333080  [B (java.base@17.0.21.1)\n"
                              "   2:          1426         175840  java.lang.Class (java.base@17.0.21.1)\n"
                              "   3:             1             24  [[Ljava.lang.String; (java.base@17.0.21.1)\n"
                              "   4:             1             16  Lam$$Lambda$1/0x00007ff7d0000a08\n"
                              "   5:             2             48  [LLam;\n"
                              "Total          8640         509008";
    const std::string jdk25 = HEADER +
                              "   1:          8724         388160  [B (java.base@25.0.3)\n"
                              "   2:             3            120  [Ljava.lang.invoke.LambdaForm$BasicType; (java.base@25.0.3)\n"
                              "   3:             1             16  jdk.internal.misc.CDS$UnregisteredClassLoader$Source "
                              "(java.base@25.0.3)\n"
                              "Total          8728         388296\n";
    auto rows17 = parse_class_histogram(jdk17);
    // Stops the test here on an error, since the next check dereferences the result.
    ASSERT_TRUE(rows17.has_value()) << to_string(rows17.error());
    // The module is dropped, dots become slashes, and a plain class gains L and a semicolon. The
    // swap goes both ways: the slash before a hidden class's address becomes a dot, so it cannot
    // be taken for a package separator. Arrays are printed in signature form already and only have
    // their dots replaced.
    EXPECT_EQ(*rows17, (std::vector<HistogramRow>{{"[B", 7210, 333080},
                                                  {"Ljava/lang/Class;", 1426, 175840},
                                                  {"[[Ljava/lang/String;", 1, 24},
                                                  {"LLam$$Lambda$1.0x00007ff7d0000a08;", 1, 16},
                                                  {"[LLam;", 2, 48}}));
    auto rows25 = parse_class_histogram(jdk25);
    ASSERT_TRUE(rows25.has_value()) << to_string(rows25.error());
    EXPECT_EQ(*rows25, (std::vector<HistogramRow>{{"[B", 8724, 388160},
                                                  {"[Ljava/lang/invoke/LambdaForm$BasicType;", 3, 120},
                                                  {"Ljdk/internal/misc/CDS$UnregisteredClassLoader$Source;", 1, 16}}));
}

// Names the JVM allows that Java source does not: spaces, parentheses, a
// space first; and counts near the top of 64 bits.
TEST(ClassHistogramText, KeepsOddNamesAndHugeCounts) {
    struct Case {
        const char* what;
        std::string row;  // after "   1:" and the counts
        std::string signature;
    };
    const Case cases[] = {
        {"a space inside, named module", "Foo Bar (app@1.0)", "LFoo Bar;"},
        {"a space inside, unnamed module", "Foo Bar", "LFoo Bar;"},
        {"parentheses that hold a space", "Foo (not a module)", "LFoo (not a module);"},
        {"a space first", " Foo", "L Foo;"},
        {"empty parentheses", "Foo ()", "LFoo ();"},
        {"non-ASCII, modified UTF-8 NUL", "Caf\xc3\xa9\xc0\x80", "LCaf\xc3\xa9\xef\xbf\xbd;"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto rows = parse_class_histogram(HEADER + "   1:             2             32  " + c.row + "\nTotal 2 32\n");
        ASSERT_TRUE(rows.has_value()) << to_string(rows.error());
        EXPECT_EQ(*rows, (std::vector<HistogramRow>{{c.signature, 2, 32}}));
    }
    // Instances are unsigned and bytes signed: the first number is 2^64 - 2, the second 2^63 - 1,
    // the largest a signed 64-bit value holds. The single spaces here also show that column widths
    // do not matter.
    auto huge = parse_class_histogram(HEADER + "   1: 18446744073709551614  9223372036854775807  [J\n" +
                                      "Total 18446744073709551614 9223372036854775807");
    ASSERT_TRUE(huge.has_value()) << to_string(huge.error());
    EXPECT_EQ(*huge, (std::vector<HistogramRow>{{"[J", 18446744073709551614u, 9223372036854775807}}));
}

// Whatever the table is not, the parse says so and gives no rows: the agent
// then counts the heap itself. A class name may hold a line feed, so a row it
// forges must not pass.
TEST(ClassHistogramText, RefusesWhatIsNotTheWholeTable) {
    // With the next row this adds up to 11 instances and 176 bytes, the totals used below wherever
    // the sums are not what is being tested.
    const std::string row1 = "   1:            10            160  java.lang.String (java.base@17)\n";
    const std::string row2 = "   2:             1             16  Foo\n";
    struct Case {
        const char* what;
        std::string text;
        std::string error;  // a part of it
    };
    const Case cases[] = {
        {"empty", "", "line 1 \"\" is not the histogram's header"},
        {"an error instead", "java.lang.IllegalArgumentException: Unknown argument", "is not the histogram's header"},
        {"no rule", " num     #instances         #bytes  class name\n   1: 1 16  Foo\nTotal 1 16",
         "line 2 \"   1: 1 16  Foo\" is not the rule under the header"},
        {"cut after the header", HEADER, "no \"Total\" line came"},
        {"cut in the rows", HEADER + row1 + "   2:             1", "line 4 \"   2:             1\" is not row 2"},
        {"no Total", HEADER + row1 + row2, "no \"Total\" line came"},
        {"rows out of order", HEADER + row2 + row1 + "Total 11 176", "is not row 1"},
        {"a row twice", HEADER + row1 + row1 + "Total 20 320", "is not row 2"},
        {"sums that do not match", HEADER + row1 + row2 + "Total 12 176",
         "line 5 \"Total 12 176\" does not match its rows: 11 instances, 176 bytes"},
        {"a forged row of no objects",
         HEADER + row1 + "   2:             1             16  Foo\n   3:             0              0  Forged\n" +
             "Total 11 176",
         "is not row 3"},
        {"a line after Total", HEADER + row1 + "Total 10 160\n   2:             1             16  Foo",
         "comes after the \"Total\" line"},
        {"a negative count", HEADER + "   1:            -1            160  Foo\nTotal -1 160", "is not row 1"},
        {"a count past 64 bits", HEADER + "   1: 18446744073709551616  16  Foo\nTotal 1 16", "is not row 1"},
        {"bytes past 63 bits", HEADER + "   1: 1  9223372036854775808  Foo\nTotal 1 9223372036854775808",
         "is not row 1"},
        {"sums past 64 bits",
         HEADER + "   1: 18446744073709551615  16  Foo\n   2: 1  16  Bar\nTotal 0 32", "takes the sums past 64 bits"},
        {"no name", HEADER + "   1:             1             16  \nTotal 1 16", "is not row 1"},
        {"an array of nothing", HEADER + "   1:             1             16  [\nTotal 1 16", "is not row 1"},
        {"one space before the name", HEADER + "   1:             1             16 Foo\nTotal 1 16", "is not row 1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto rows = parse_class_histogram(c.text);
        ASSERT_FALSE(rows.has_value());
        EXPECT_NE(to_string(rows.error()).find(c.error), std::string::npos) << to_string(rows.error());
        EXPECT_TRUE(to_string(rows.error()).starts_with("the JVM's class histogram cannot be read: line "))
            << to_string(rows.error());
    }
}

TEST(ClassHistogramText, ShowsAtMostTheStartOfALongLine) {
    // The error quotes the line it refuses, so without a cut this single line of 10000 characters
    // would land in the message whole. The limit of 300 leaves room for the fixed words around the
    // quote.
    auto rows = parse_class_histogram(std::string(10000, 'x'));
    ASSERT_FALSE(rows.has_value());
    EXPECT_LT(to_string(rows.error()).size(), 300u);
}

// The JVM prints an empty histogram (an empty heap) as its header, its rule
// and a total of nothing.
TEST(ClassHistogramText, AnEmptyTableHasNoRows) {
    // The Total line is what tells an empty heap from a table cut after its header, which is
    // refused above. Success with no rows is thus a real answer, not a failure.
    auto rows = parse_class_histogram(HEADER + "Total             0              0\n");
    ASSERT_TRUE(rows.has_value()) << to_string(rows.error());
    EXPECT_TRUE(rows->empty());
}

}  // namespace
}  // namespace oomsentry::heap
