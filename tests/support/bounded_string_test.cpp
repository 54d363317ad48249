/*
 * Pins down how the fixed-capacity string behaves at its limit: each kind of append keeps what
 * fits, drops the rest without an error and leaves the text terminated.
 */
#include "support/bounded_string.h"

#include <gtest/gtest.h>
#include <string>

TEST(BoundedString, AppendCutsSilentlyAtCapacity) {
    bounded_string s;
    std::string fill(BOUNDED_STRING_MAX, 'x');
    s.append(fill.c_str());
    EXPECT_EQ(s.length, BOUNDED_STRING_MAX);
    s.append("y");
    s.append_char('z');
    EXPECT_EQ(s.length, BOUNDED_STRING_MAX);
    EXPECT_EQ(std::string(s.text), fill);
}

TEST(BoundedString, NullAppendsNullMarkerAndWordStopsAtBlank) {
    bounded_string s;
    s.append(nullptr);
    s.append_word("ab\tcd");
    // A null word adds nothing, whereas a null passed to append leaves the visible marker.
    s.append_word(nullptr);
    EXPECT_STREQ(s.text, "(null)ab");
    s.clear();
    s.append_format("%d-%s", 42, "x");
    EXPECT_STREQ(s.text, "42-x");
    EXPECT_EQ(s.length, 4);
}

TEST(BoundedString, PartialAppendsKeepTheTerminatorAfterTheLastCharacterThatFits) {
    bounded_string s;
    std::string fill(BOUNDED_STRING_MAX - 2, 'x');
    // Two places are free, so "abcd" is cut to "ab".
    s.append(fill.c_str()).append("abcd");
    EXPECT_EQ(s.length, BOUNDED_STRING_MAX);
    EXPECT_EQ(std::string(s.text + BOUNDED_STRING_MAX - 2), "ab");

    s.clear();
    s.append(fill.c_str());
    // Capacity ends this word before its blank does: "pq" fits, 'r' does not.
    s.append_word("pqr stu");
    EXPECT_EQ(std::string(s.text + BOUNDED_STRING_MAX - 2), "pq");
    EXPECT_EQ(s.length, BOUNDED_STRING_MAX);

    s.clear();
    s.append(fill.c_str());
    s.append_format("%d", 12345);
    EXPECT_EQ(std::string(s.text + BOUNDED_STRING_MAX - 2), "12");
    // The terminator has its own place after the BOUNDED_STRING_MAX characters.
    EXPECT_EQ(s.text[BOUNDED_STRING_MAX], '\0');

    /* A formatted piece longer than the whole capacity is cut, not overrun. */
    s.clear();
    std::string huge(7000, 'h');
    s.append_format("%s", huge.c_str());
    EXPECT_EQ(s.length, BOUNDED_STRING_MAX);
}
