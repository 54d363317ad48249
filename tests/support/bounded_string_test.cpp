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
    s.append_word(nullptr);
    EXPECT_STREQ(s.text, "(null)ab");
    s.clear();
    s.append_format("%d-%s", 42, "x");
    EXPECT_STREQ(s.text, "42-x");
    EXPECT_EQ(s.length, 4);
}
