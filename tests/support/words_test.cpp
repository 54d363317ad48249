/*
 * Pins down how plain C strings are read as words: stepping to the next one, comparing first
 * words, searching a list, matching a prefix and reading a leading integer. Space, tab and newline
 * separate words, so punctuation and carriage return belong to the word beside them. A null text
 * gives null or 0 in each group.
 */
#include "support/words.h"

#include <gtest/gtest.h>
#include <string>

TEST(NextArg, WalksWordsSeparatedBySpaceTabNewline) {
    const char *text = " one  two three";
    const char *second = next_arg(text);
    ASSERT_NE(second, nullptr);
    EXPECT_STREQ(second, "two three");
    EXPECT_STREQ(next_arg(second), "three");
    EXPECT_EQ(next_arg("one"), nullptr);
    // Trailing separators with no word after them give null, not a pointer to an empty string.
    EXPECT_EQ(next_arg("one \t\n"), nullptr);
    EXPECT_EQ(next_arg(""), nullptr);
    EXPECT_EQ(next_arg(nullptr), nullptr);
    /* Carriage return is an ordinary character. */
    EXPECT_EQ(next_arg("a\rb"), nullptr);
}

TEST(WordEquals, ComparesFirstWordsIgnoringAsciiCase) {
    // Both sides of the length limit: a word of 399 characters equals itself, one of 400 does not.
    std::string w399(399, 'a'), w400(400, 'a');
    struct {
        const char *a, *b;
        int equal;
    } cases[] = {
        {"-V", "-v", 1},
        {"Content-Length:", "content-length: 12", 1},
        {"abc", "abc\tdef", 1},
        {"abc", "abcd", 0},
        {"abc\r", "abc", 0},
        {"", "", 1},
        {"", " x", 1},
        {"\xC4", "\xE4", 0}, /* only A-Z fold */
        {nullptr, "x", 0},
        {"x", nullptr, 0},
        {w399.c_str(), w399.c_str(), 1},
        {w400.c_str(), w400.c_str(), 0},
    };
    for (const auto &c : cases)
        EXPECT_EQ(word_equals(c.a, c.b), c.equal)
            << (c.a ? c.a : "null") << " / " << (c.b ? c.b : "null");
}

TEST(WordInList, FindsWordAmongListWords) {
    EXPECT_EQ(word_in_list("identity", "gzip, identity"), 1);
    EXPECT_EQ(word_in_list("gzip", "gzip, identity"), 0); /* the list's word is "gzip," */
    EXPECT_EQ(word_in_list("GZIP,", "gzip, identity"), 1);
    EXPECT_EQ(word_in_list("chunked", "  chunked"), 1);
    EXPECT_EQ(word_in_list("x", ""), 0);
    EXPECT_EQ(word_in_list(nullptr, "x"), 0);
    EXPECT_EQ(word_in_list("x", nullptr), 0);
}

TEST(WordPrefixLength, LengthOfWordWhenTextStartsWithIt) {
    // Only the word is limited: 399 characters match within the 500 of the text, 400 give 0.
    std::string w399(399, 'h'), w400(400, 'h');
    std::string t(500, 'H');
    struct {
        const char *word, *text;
        int length;
    } cases[] = {
        {"HTTP/", "http/1.1 200 OK", 5},
        {"http/ rest", "HTTP/1.0", 5},
        {"HTTP/", "HTTP", 0},
        {"HTTP/", "xTTP/", 0},
        {"", "abc", 0},
        {nullptr, "abc", 0},
        {"abc", nullptr, 0},
        {w399.c_str(), t.c_str(), 399},
        {w400.c_str(), t.c_str(), 0},
    };
    for (const auto &c : cases)
        EXPECT_EQ(word_prefix_length(c.word, c.text), c.length) << (c.word ? c.word : "null");
}

// A plus needs no digit after it, so "+x" succeeds with 0, while "-x" is rejected.
TEST(ParseInt, AcceptsLeadingDigitMinusDigitOrPlus) {
    struct {
        const char *text;
        int ok;
        int32_t value;
    } cases[] = {
        {"42", 1, 42}, {"-7", 1, -7}, {"12abc", 1, 12}, {"+x", 1, 0}, {"+15", 1, 15},
        {"-x", 0, 0},  {" 5", 0, 0},  {"", 0, 0},       {"x1", 0, 0}, {nullptr, 0, 0},
    };
    for (const auto &c : cases) {
        // No case parses to this value, so finding it afterwards shows that a rejected text left
        // the output untouched.
        int32_t value = 12345;
        EXPECT_EQ(parse_int(c.text, &value), c.ok) << (c.text ? c.text : "null");
        EXPECT_EQ(value, c.ok ? c.value : 12345) << (c.text ? c.text : "null");
    }
    EXPECT_EQ(parse_int("9", nullptr), 1);
}
