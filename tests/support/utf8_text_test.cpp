/*
 * The well-formed UTF-8 reader against the boundaries of Unicode's table
 * 3-7: each row's first and last well-formed sequence, and the ill-formed
 * neighbours just outside.
 */
#include "support/utf8_text.h"

#include <gtest/gtest.h>

namespace {

struct character_case {
    const char *text;
    int32_t length; /* 0: ill-formed */
    uint32_t code_point;
};

const character_case characters[] = {
    {"A", 1, 0x41},
    {"\x7f", 1, 0x7F},
    {"\xc2\x80", 2, 0x80},
    {"\xdf\xbf", 2, 0x7FF},
    {"\xe0\xa0\x80", 3, 0x800},
    {"\xed\x9f\xbf", 3, 0xD7FF},
    {"\xee\x80\x80", 3, 0xE000},
    {"\xef\xbf\xbf", 3, 0xFFFF},
    {"\xf0\x90\x80\x80", 4, 0x10000},
    {"\xf4\x8f\xbf\xbf", 4, 0x10FFFF},
    {"\xc1\xbf", 0, 0},         /* overlong U+007F */
    {"\xe0\x9f\xbf", 0, 0},     /* overlong U+07FF */
    {"\xed\xa0\x80", 0, 0},     /* surrogate U+D800 */
    {"\xf0\x8f\xbf\xbf", 0, 0}, /* overlong U+FFFF */
    {"\xf4\x90\x80\x80", 0, 0}, /* U+110000 */
    {"\xf5\x80\x80\x80", 0, 0},
    {"\x80", 0, 0},     /* a continuation byte alone */
    {"\xe5\x9c", 0, 0}, /* cut by the end of the text */
    {"\xe5"
     "A\xb0",
     0, 0}, /* cut by an ASCII byte */
    {"", 0, 0},
};

TEST(Utf8Text, ReadsExactlyTheWellFormedSequences) {
    for (const character_case &c : characters) {
        SCOPED_TRACE(testing::PrintToString(std::string(c.text)));
        uint32_t code_point = 0xDEADBEEF;
        EXPECT_EQ(utf8_character(c.text, &code_point), c.length);
        if (c.length > 0) {
            EXPECT_EQ(code_point, c.code_point);
        }
        EXPECT_EQ(utf8_is_valid(c.text), c.length > 0 || c.text[0] == '\0' ? 1 : 0);
    }
}

TEST(Utf8Text, CountsUtf16UnitsAsWindowsDoes) {
    EXPECT_EQ(utf8_utf16_length(""), 0);
    EXPECT_EQ(utf8_utf16_length("Donn\xc3\xa9"
                                "es/\xc3\xa9"
                                "clair.pak"),
              18);
    EXPECT_EQ(utf8_utf16_length("\xe5\x9c\xb0\xe5\x9b\xbe/\xe5\x9f\x8e\xe5\xb8\x82.dat"), 9);
    EXPECT_EQ(utf8_utf16_length("\xf0\x9f\x8e\xae"), 2); /* a surrogate pair */
    EXPECT_EQ(utf8_utf16_length("Donn\xe9"
                                "es"),
              -1); /* CP 1252, not UTF-8 */
}

} // namespace
