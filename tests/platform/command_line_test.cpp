/*
 * Quoting of program arguments for the Microsoft C run time's parser: the
 * table holds what the parser must read back as the original argument. On
 * Windows every row is also read back by the system's own parser.
 */
#include "platform/command_line.h"

#include <gtest/gtest.h>
#include <string>

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#include <shellapi.h>
#endif

namespace {

struct quoting_case {
    const char *argument;
    const char *quoted;
};

const quoting_case quoting_cases[] = {
    {"vellmora.exe", "vellmora.exe"},
    {"C:\\Games\\Vellmora\\vellmora.exe", "C:\\Games\\Vellmora\\vellmora.exe"},
    {"", "\"\""},
    {"C:\\Program Files\\Vellmora\\vellmora.exe", "\"C:\\Program Files\\Vellmora\\vellmora.exe\""},
    {"tab\there", "\"tab\there\""},
    {"line\nfeed", "\"line\nfeed\""},
    {"a\"b", "\"a\\\"b\""},
    /* Backslashes are literal unless a quote follows them. */
    {"a\\\\b c", "\"a\\\\b c\""},
    /* n backslashes before a quote: 2n+1, then the quote. */
    {"a\\\"b", "\"a\\\\\\\"b\""},
    /* n backslashes at the end of a quoted argument: 2n. */
    {"dir with blank\\", "\"dir with blank\\\\\""},
    {"dir with blank\\\\", "\"dir with blank\\\\\\\\\""},
    /* Without a blank or quote, a trailing backslash stays single. */
    {"C:\\Games\\", "C:\\Games\\"},
    {"\"", "\"\\\"\""},
};

std::string quote(const char *argument) {
    size_t length = platform_quote_argument(argument, nullptr, 0);
    std::string out(length + 1, '\x7f');
    EXPECT_EQ(platform_quote_argument(argument, &out[0], out.size()), length);
    EXPECT_EQ(out[length], '\0');
    out.resize(length);
    return out;
}

} // namespace

TEST(CommandLineQuoting, ArgumentsAreQuotedForTheCRunTimeParser) {
    for (const auto &c : quoting_cases)
        EXPECT_EQ(quote(c.argument), c.quoted) << "argument [" << c.argument << "]";
}

TEST(CommandLineQuoting, ShortBufferKeepsNothingAndReportsTheLength) {
    const char *argument = "C:\\Program Files\\game.exe";
    size_t length = platform_quote_argument(argument, nullptr, 0);
    for (size_t size = 1; size <= length; ++size) {
        std::string out(size, 'x');
        EXPECT_EQ(platform_quote_argument(argument, &out[0], size), length);
        /* A cut argument would name another file: the buffer holds nothing. */
        EXPECT_EQ(out[0], '\0') << "size " << size;
    }
}

#ifdef _WIN32
TEST(CommandLineQuoting, TheSystemParserReadsEveryArgumentBack) {
    /* argv[0] follows other rules; a plain program name takes that place. */
    std::string line = "game.exe";
    for (const auto &c : quoting_cases)
        line += " " + quote(c.argument);
    std::wstring wide(line.begin(), line.end());
    int count = 0;
    LPWSTR *arguments = CommandLineToArgvW(wide.c_str(), &count);
    ASSERT_NE(arguments, nullptr);
    const int expected = int(sizeof quoting_cases / sizeof quoting_cases[0]) + 1;
    ASSERT_EQ(count, expected);
    for (int i = 1; i < count; ++i) {
        std::wstring original_wide;
        for (const char *p = quoting_cases[i - 1].argument; *p != '\0'; ++p)
            original_wide += wchar_t(static_cast<unsigned char>(*p));
        EXPECT_TRUE(original_wide == arguments[i]) << "argument " << i;
    }
    LocalFree(arguments);
}
#endif
