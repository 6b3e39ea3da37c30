/*
 * Checks how LineRelay turns chunks of text, split anywhere, into prefixed lines with a bound on
 * length and on number. Text goes in through feed, and finish must follow the last chunk, since an
 * unfinished line and the count of lines left out are complete only then.
 */
#include <gtest/gtest.h>

#include "fakes/recording_output.hpp"
#include "io/line_relay.hpp"

namespace oomsentry {
namespace {

using testing::RecordingOutput;

TEST(LineRelay, PassesEachLineOnWithThePrefixInOneWriteWhateverTheChunks) {
    struct Case {
        const char* name;
        std::vector<std::string> chunks;
        std::vector<std::string> lines;
        std::size_t max_line = 20;
    };
    // The bound applies to the text without its prefix: with 4, abcdefghij goes out as abcd, efgh
    // and ij. A tab stays, while other control characters become question marks.
    const Case cases[] = {
        {"whole lines", {"one\ntwo\n"}, {"> one\n", "> two\n"}},
        {"a line in pieces", {"o", "n", "e\nt", "wo\n"}, {"> one\n", "> two\n"}},
        {"an unfinished last line", {"one\ntw", "o"}, {"> one\n", "> two\n"}},
        {"empty lines", {"\n\n"}, {"> \n", "> \n"}},
        {"control characters", {"a\rb\x1b[2Jc\td\x7f\n"}, {"> a?b?[2Jc\td?\n"}},
        {"cut at the bound", {"abcdefghij\n"}, {"> abcd\n", "> efgh\n", "> ij\n"}, 4},
        {"nothing", {}, {}},
    };
    for (const auto& c : cases) {
        RecordingOutput out;
        LineRelay relay(out, "> ", c.max_line, 100);
        for (const auto& chunk : c.chunks) relay.feed(chunk);
        relay.finish();
        EXPECT_EQ(out.lines, c.lines) << c.name;
    }
}

TEST(LineRelay, AfterTheMostLinesCountsTheRestInOneLine) {
    RecordingOutput out;
    LineRelay relay(out, "> ", 100, 2);
    for (int i = 0; i < 5; ++i) relay.feed("line\n");
    relay.feed("unfinished");
    relay.finish();
    // Five whole lines and the unfinished one make 6; two are shown, so 4 are counted.
    EXPECT_EQ(out.lines, (std::vector<std::string>{"> line\n", "> line\n", "> 4 more lines not shown\n"}));
    EXPECT_EQ(relay.lines_seen(), 6u);
}

TEST(LineRelay, ALineThatCannotBeWrittenIsDroppedAndTheRestGoOn) {
    RecordingOutput out;
    out.fail_from(0);
    LineRelay relay(out, "> ", 100, 10);
    relay.feed("one\ntwo\n");
    relay.finish();
    EXPECT_TRUE(out.lines.empty());
    // Lines count as seen even though no write succeeded.
    EXPECT_EQ(relay.lines_seen(), 2u);
}

}  // namespace
}  // namespace oomsentry
