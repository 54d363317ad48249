#include "platform/os_error.h"

#include <cerrno>
#include <cstring>
#include <gtest/gtest.h>

TEST(OsError, TextNamesTheErrorAndItsNumberOnOneLine) {
    char buffer[256];
    const char *text = platform_error_text(ENOENT, buffer, sizeof buffer);
    EXPECT_EQ(text, buffer);
    std::string expected = std::string(strerror(ENOENT)) + " (" + std::to_string(ENOENT) + ")";
    EXPECT_EQ(expected, text);
    EXPECT_EQ(nullptr, strchr(text, '\n'));
}

TEST(OsError, TextIsCutToTheBufferAndTerminated) {
    char buffer[6];
    memset(buffer, 'x', sizeof buffer);
    platform_error_text(EACCES, buffer, sizeof buffer);
    EXPECT_EQ(5u, strlen(buffer));
}
