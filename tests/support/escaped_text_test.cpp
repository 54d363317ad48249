/*
 * The escaping rule for outside text, through its three doors: the buffer
 * form, the stream form and diag_print. A table of texts holds what each
 * must show; the buffer form is also cut at every capacity to prove that an
 * escape is never split.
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
    {"UTF-8 and a C1 control", "\xc3\xa9\xc2\x9b", "\\xC3\\xA9\\xC2\\x9B"},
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

} // namespace
