/*
 * Checks that a game file can be made runnable and that a failed program start comes back to the
 * caller with its error number. A start that succeeded would replace the test process itself, so
 * the rows hold only paths that cannot be started. Each platform has its own pair of tests: the
 * POSIX ones check mode bits and exact error numbers.
 */
#include "platform/program_start.h"

#include <cerrno>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>

#include "tests/common/test_util.h"

#ifdef _WIN32
/* Any file may be started on Windows: nothing to add, only existence counts. */
TEST(MakeOwnerExecutable, ARegularFileIsRunnableAsItIs) {
    temp_dir dir;
    std::string game = dir.file("vellmora.exe");
    write_file(game, "data");
    EXPECT_EQ(platform_make_owner_executable(game.c_str()), 1);
    EXPECT_EQ(platform_make_owner_executable(dir.file("missing").c_str()), 0);
    EXPECT_EQ(platform_make_owner_executable(dir.path.c_str()), 0);
}

TEST(ExecReplace, FailuresReturnMinusOneWithTheErrorNumber) {
    temp_dir dir;
    std::string not_program = dir.file("not program.exe");
    // 200 bytes of value 1 form no program header, so the file exists but cannot be loaded.
    write_file(not_program, std::string(200, '\x01'));
    const struct {
        std::string path;
        int error; /* 0: any non-zero error number */
    } cases[] = {
        {dir.file("missing.exe"), ENOENT},
        /* EINVAL under wine, ENOEXEC on Windows itself. */
        {not_program, 0},
    };
    for (const auto &c : cases) {
        char *argv[] = {const_cast<char *>(c.path.c_str()), nullptr};
        int error = 0;
        EXPECT_EQ(platform_exec_replace(c.path.c_str(), argv, &error), -1) << c.path;
        if (c.error != 0)
            EXPECT_EQ(error, c.error) << c.path;
        else
            EXPECT_NE(error, 0) << c.path;
    }
}
#else

namespace {
// Gives 0 when stat fails, which cannot be confused with the modes expected below.
mode_t mode_of(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}
} // namespace

TEST(MakeOwnerExecutable, AddsOnlyTheOwnerExecuteBit) {
    temp_dir dir;
    std::string game = dir.file("vellmora.exe");
    write_file(game, "data");
    ASSERT_EQ(chmod(game.c_str(), 0640), 0);
    EXPECT_EQ(platform_make_owner_executable(game.c_str()), 1);
    // 0640 with the owner's execute bit 0100 added is 0740; group and others gain nothing. The
    // second call must leave that mode as it is.
    EXPECT_EQ(mode_of(game), 0740u);
    EXPECT_EQ(platform_make_owner_executable(game.c_str()), 1);
    EXPECT_EQ(mode_of(game), 0740u);

    EXPECT_EQ(platform_make_owner_executable(dir.file("missing").c_str()), 0);
    EXPECT_EQ(platform_make_owner_executable(dir.path.c_str()), 0);
}

TEST(ExecReplace, FailuresReturnMinusOneWithTheErrorNumber) {
    temp_dir dir;
    std::string not_program = dir.file("not_program");
    write_file(not_program, std::string(200, '\x01'));
    // The execute bit is set so that the start gets past the permission check and fails on the
    // contents, with ENOEXEC and not EACCES.
    ASSERT_EQ(chmod(not_program.c_str(), 0700), 0);
    std::string no_permission = dir.file("no_permission");
    write_file(no_permission, "#!/bin/sh\n");
    // The reverse case: a proper script line, but no execute bit, so permission alone is what
    // stops it.
    ASSERT_EQ(chmod(no_permission.c_str(), 0600), 0);
    struct {
        std::string path;
        int error;
    } cases[] = {
        {dir.file("missing"), ENOENT},
        {not_program, ENOEXEC},
        {no_permission, EACCES},
        {dir.path, EACCES},
    };
    for (const auto &c : cases) {
        char *argv[] = {const_cast<char *>(c.path.c_str()), nullptr};
        int error = 0;
        EXPECT_EQ(platform_exec_replace(c.path.c_str(), argv, &error), -1) << c.path;
        EXPECT_EQ(error, c.error) << c.path;
    }
}
#endif
