/*
 * Checks how class signatures become numeric tags and are found again. class_tag() stores a
 * signature and returns its tag, and find() returns a pointer to the stored text, or null for a
 * tag that was not issued. Tests check for null before they read through the pointer.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "heap/tagger.hpp"

namespace oomsentry::heap {
namespace {

// Tags start at 1, which leaves 0 free for untagged objects, so tag 4 belongs to signatures[3].
TEST(Tagger, IssuesOneToNInCallOrder) {
    Tagger tagger;
    const std::string signatures[] = {"Ljava/lang/String;", "[I", "Ljava/lang/Object;", "[[Ljava/util/Map;"};
    std::int64_t expected = 1;
    for (const auto& signature : signatures) EXPECT_EQ(tagger.class_tag(signature), expected++);
    EXPECT_EQ(tagger.last_tag(), 4);
    for (std::int64_t tag = 1; tag <= 4; ++tag) {
        ASSERT_NE(tagger.find(tag), nullptr) << "tag " << tag;
        EXPECT_EQ(*tagger.find(tag), signatures[tag - 1]);
    }
}

TEST(Tagger, SameSignatureTwiceGetsTwoTagsWithEqualTexts) {
    Tagger tagger;
    std::int64_t first = tagger.class_tag("Lcom/example/Plugin;");
    std::int64_t second = tagger.class_tag("Lcom/example/Plugin;");
    EXPECT_NE(first, second);
    ASSERT_NE(tagger.find(first), nullptr);
    ASSERT_NE(tagger.find(second), nullptr);
    // Each tag keeps a text of its own, even when the texts are equal.
    EXPECT_NE(tagger.find(first), tagger.find(second));
    EXPECT_EQ(*tagger.find(first), "Lcom/example/Plugin;");
    EXPECT_EQ(*tagger.find(second), "Lcom/example/Plugin;");
}

// With two tags issued, 3 is the first past the end; the 64-bit extremes check that the lookup's
// range test holds without overflow.
TEST(Tagger, TagsNotIssuedFindNothing) {
    Tagger empty;
    Tagger two;
    two.class_tag("[B");
    two.class_tag("[C");
    struct Case {
        const Tagger* tagger;
        std::int64_t tag;
    };
    const Case cases[] = {
        {&empty, 0},
        {&empty, 1},
        {&two, 0},
        {&two, 3},
        {&two, -1},
        {&two, std::numeric_limits<std::int64_t>::min()},
        {&two, std::numeric_limits<std::int64_t>::max()},
    };
    for (const auto& c : cases) EXPECT_EQ(c.tagger->find(c.tag), nullptr) << "tag " << c.tag;
}

TEST(Tagger, KeepsMultiByteTextByteForByte) {
    // U+00E9, U+4E2D and the supplementary U+10400, as UTF-8.
    const std::string signature = "Lcaf\xC3\xA9/\xE4\xB8\xAD\xF0\x90\x90\x80;";
    Tagger tagger;
    std::int64_t tag = tagger.class_tag(signature);
    const std::string* found = tagger.find(tag);
    ASSERT_NE(found, nullptr);
    // The size counts bytes, 15 here for 9 characters.
    EXPECT_EQ(found->size(), signature.size());
    EXPECT_EQ(*found, signature);
}

}  // namespace
}  // namespace oomsentry::heap
