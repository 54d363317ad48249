/*
 * The escaping rule for outside text, through its three doors: the buffer
 * form, the stream form and diag_print. A table of texts holds what each
 * must show; the buffer form is also cut at every capacity to prove that an
 * escape or a character is never split.
 */
#include "support/escaped_text.h"

#include <gtest/gtest.h>

#include <string>

#include "support/diag.h"
#include "tests/common/test_util.h"

namespace {

struct escape_case {
    const char *name;
    std::string text;
    std::string shown;
};

const escape_case cases[] = {
    {"plain ASCII and backslash as they are", "a b\\c~!", "a b\\c~!"},
    {"terminal title and clear", "\x1b]0;owned\x07\x1b[2J", "\\x1B]0;owned\\x07\\x1B[2J"},
    {"carriage return, tab, DEL; a line feed stays", "a\r\nb\tc\x7f", "a\\x0D\nb\\x09c\\x7F"},
    {"Latin, Cyrillic, CJK and a character past U+FFFF as they are",
     "Donn\xc3\xa9"
     "es/\xd0\x9a\xd0\xb0\xd1\x80\xd1\x82\xd0\xb0/\xe5\x9c\xb0\xe5\x9b\xbe/"
     "\xf0\x9f\x8e\xae",
     "Donn\xc3\xa9"
     "es/\xd0\x9a\xd0\xb0\xd1\x80\xd1\x82\xd0\xb0/\xe5\x9c\xb0\xe5\x9b\xbe/"
     "\xf0\x9f\x8e\xae"},
    {"a C1 control (CSI) escaped, the letter before it shown", "\xc3\xa9\xc2\x9b",
     "\xc3\xa9\\xC2\\x9B"},
    {"right-to-left override, isolate and line separator escaped",
     "a\xe2\x80\xae"
     "b\xe2\x81\xa6"
     "c\xe2\x80\xa8",
     "a\\xE2\\x80\\xAEb\\xE2\\x81\\xA6c\\xE2\\x80\\xA8"},
    {"overlong slash and an encoded surrogate escaped byte by byte", "\xc0\xaf\xed\xa0\x80",
     "\\xC0\\xAF\\xED\\xA0\\x80"},
    {"a cut sequence escaped, the next character read afresh", "\xe5\x9c\xc3\xa9\xe5",
     "\\xE5\\x9C\xc3\xa9\\xE5"},
    {"stray continuation, F5 and past U+10FFFF escaped", "\x80\xf5\x80\xf4\x90\x80\x80",
     "\\x80\\xF5\\x80\\xF4\\x90\\x80\\x80"},
    {"a name in a Windows code page (CP 1252) escaped",
     "Donn\xe9"
     "es",
     "Donn\\xE9es"},
    {"empty", "", ""},
};

TEST(EscapedText, EveryDoorShowsTheSameForm) {
    int32_t saved = diag_mask;
    diag_set_mask(0);
    for (const escape_case &c : cases) {
        SCOPED_TRACE(c.name);
        char buffer[256];
        EXPECT_EQ(escape_text(c.text.c_str(), buffer, sizeof buffer), int32_t(c.shown.size()));
        EXPECT_EQ(std::string(buffer), c.shown);
        {
            captured_stdout out;
            EXPECT_EQ(write_escaped_text(stdout, c.text.c_str()), 1);
            fflush(stdout);
            EXPECT_EQ(out.text(), c.shown);
        }
        captured_stdout out;
        diag_print(c.text.c_str(), DIAG_ERROR);
        EXPECT_EQ(out.text(), c.shown + "\n");
    }
    diag_set_mask(saved);
}

/* A small buffer keeps whole escapes only, always terminated. */
TEST(EscapedText, BufferFormNeverSplitsAnEscape) {
    const std::string text = "ab\x1b"
                             "cd";
    const std::string full = "ab\\x1Bcd";
    for (int32_t capacity = 1; capacity <= int32_t(full.size()) + 1; capacity++) {
        SCOPED_TRACE(capacity);
        char buffer[32];
        memset(buffer, '#', sizeof buffer);
        int32_t n = escape_text(text.c_str(), buffer, capacity);
        ASSERT_LT(n, capacity);
        EXPECT_EQ(buffer[n], '\0');
        std::string shown(buffer, size_t(n));
        EXPECT_EQ(full.compare(0, shown.size(), shown), 0) << shown;
        /* Cut only at a byte boundary of the text: before or after the escape. */
        EXPECT_TRUE(n <= 2 || n >= 6) << n;
    }
    EXPECT_EQ(escape_text(nullptr, nullptr, 4), 0);
}

/* Nor a character: a UTF-8 sequence is kept whole or not at all. */
TEST(EscapedText, BufferFormNeverSplitsACharacter) {
    const std::string text = "a\xe5\x9c\xb0"
                             "b"; /* a, U+5730, b */
    for (int32_t capacity = 1; capacity <= int32_t(text.size()) + 1; capacity++) {
        SCOPED_TRACE(capacity);
        char buffer[32];
        int32_t n = escape_text(text.c_str(), buffer, capacity);
        ASSERT_LT(n, capacity);
        EXPECT_TRUE(n <= 1 || n >= 4) << n;
        EXPECT_EQ(text.compare(0, size_t(n), buffer), 0);
    }
}

} // namespace
