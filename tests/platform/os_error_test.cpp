/*
 * Checks that an error number becomes one line of text in the caller's buffer, ending in the
 * number in brackets. The Windows branch tests only the shape of the line, as the wording varies
 * with the system's language, while the other branch builds the exact line from strerror.
 */
#include "platform/os_error.h"

#include <cerrno>
#include <cstring>
#include <gtest/gtest.h>

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

TEST(OsError, TextNamesTheErrorAndItsNumberOnOneLine) {
    /* The system's own text, without the ".\r\n" it ends with. */
    const struct {
        int error;
        const char *number;
    } table[] = {{ERROR_FILE_NOT_FOUND, " (2)"}, {ERROR_ACCESS_DENIED, " (5)"}};
    for (const auto &row : table) {
        char buffer[256];
        const char *text = platform_error_text(row.error, buffer, sizeof buffer);
        EXPECT_EQ(text, buffer);
        std::string line = text;
        // Keeps the subtractions below from wrapping, and leaves at least one character before the
        // number to look at.
        ASSERT_GT(line.size(), strlen(row.number)) << line;
        EXPECT_EQ(line.substr(line.size() - strlen(row.number)), row.number) << line;
        EXPECT_EQ(line.find_first_of("\r\n"), std::string::npos) << line;
        EXPECT_NE(line[line.size() - strlen(row.number) - 1], '.') << line;
    }
    SetLastError(ERROR_ACCESS_DENIED);
    EXPECT_EQ(platform_last_error(), ERROR_ACCESS_DENIED);
}
#else
TEST(OsError, TextNamesTheErrorAndItsNumberOnOneLine) {
    char buffer[256];
    const char *text = platform_error_text(ENOENT, buffer, sizeof buffer);
    EXPECT_EQ(text, buffer);
    std::string expected = std::string(strerror(ENOENT)) + " (" + std::to_string(ENOENT) + ")";
    EXPECT_EQ(expected, text);
    EXPECT_EQ(nullptr, strchr(text, '\n'));
}
#endif

TEST(OsError, TextIsCutToTheBufferAndTerminated) {
    char buffer[6];
    // The fill leaves no stray zero byte behind: a length of 5 means the terminator was written
    // into the sixth byte.
    memset(buffer, 'x', sizeof buffer);
    platform_error_text(EACCES, buffer, sizeof buffer);
    EXPECT_EQ(5u, strlen(buffer));
}
