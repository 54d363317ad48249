/*
 * The game directory's lock file: one holder at a time across processes,
 * whatever their environment; released when the holder dies; and entries
 * planted in its place are neither followed nor waited on.
 */
#include "platform/directory_lock.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/common/test_util.h"

namespace {

/* A child process that takes the lock at path under its own
 * XDG_RUNTIME_DIR and HOME, reports the result on a pipe, and waits to be
 * killed. */
pid_t child_taking(const std::string &path, int *report_fd) {
    int p[2];
    if (pipe(p) != 0)
        abort();
    pid_t pid = fork();
    if (pid == 0) {
        close(p[0]);
        setenv("XDG_RUNTIME_DIR", "/nonexistent-runtime", 1);
        setenv("HOME", "/nonexistent-home", 1);
        platform_lock_handle h;
        char result = char('0' + platform_directory_lock_take(path.c_str(), &h, nullptr));
        (void)!write(p[1], &result, 1);
        for (;;)
            pause();
    }
    close(p[1]);
    *report_fd = p[0];
    return pid;
}

char read_report(int fd) {
    char c = '?';
    EXPECT_EQ(read(fd, &c, 1), 1);
    close(fd);
    return c;
}

void end_child(pid_t pid) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

} // namespace

TEST(DirectoryLock, OneHolderPerDirectoryAcrossProcessesAndEnvironments) {
    temp_dir game;
    std::string path = game.file("vlm_directory_lock.tmp");
    int report;
    pid_t holder = child_taking(path, &report);
    ASSERT_EQ(read_report(report), '0' + PLATFORM_LOCK_TAKEN);

    platform_lock_handle h;
    EXPECT_EQ(platform_directory_lock_take(path.c_str(), &h, nullptr), PLATFORM_LOCK_BUSY);
    EXPECT_EQ(h, PLATFORM_NO_LOCK);
    /* Another directory is another lock. */
    temp_dir other;
    ASSERT_EQ(
        platform_directory_lock_take(other.file("vlm_directory_lock.tmp").c_str(), &h, nullptr),
        PLATFORM_LOCK_TAKEN);
    platform_directory_lock_release(h);

    end_child(holder); /* kill -9: the system drops the lock */
    ASSERT_EQ(platform_directory_lock_take(path.c_str(), &h, nullptr), PLATFORM_LOCK_TAKEN);
    /* Within one process a second take is refused as well. */
    platform_lock_handle second;
    EXPECT_EQ(platform_directory_lock_take(path.c_str(), &second, nullptr), PLATFORM_LOCK_BUSY);
    platform_directory_lock_release(h);
    platform_directory_lock_release(PLATFORM_NO_LOCK);
    EXPECT_TRUE(file_exists(path));
}

TEST(DirectoryLock, LockFileTheUserCannotWriteStillServes) {
    /* As after an elevated run made it: read access is enough to lock. */
    temp_dir game;
    std::string path = game.file("vlm_directory_lock.tmp");
    write_file(path, "");
    ASSERT_EQ(chmod(path.c_str(), 0444), 0);
    platform_lock_handle h;
    ASSERT_EQ(platform_directory_lock_take(path.c_str(), &h, nullptr), PLATFORM_LOCK_TAKEN);
    platform_directory_lock_release(h);
}

TEST(DirectoryLock, PlantedEntriesAreNeitherFollowedNorWaitedOn) {
    struct planted {
        const char *what;
        int (*plant)(const std::string &path, const std::string &outside);
        int expected;
    } cases[] = {
        {"link to an outside file",
         [](const std::string &p, const std::string &o) {
             write_file(o, "precious");
             return symlink(o.c_str(), p.c_str());
         },
         PLATFORM_LOCK_TAKEN},
        {"dangling link",
         [](const std::string &p, const std::string &o) { return symlink(o.c_str(), p.c_str()); },
         PLATFORM_LOCK_TAKEN},
        {"FIFO", [](const std::string &p, const std::string &) { return mkfifo(p.c_str(), 0600); },
         PLATFORM_LOCK_TAKEN},
        {"directory",
         [](const std::string &p, const std::string &) { return mkdir(p.c_str(), 0700); },
         PLATFORM_LOCK_NO_PLACE},
    };
    for (const planted &c : cases) {
        SCOPED_TRACE(c.what);
        temp_dir game, elsewhere;
        std::string path = game.file("vlm_directory_lock.tmp");
        std::string outside = elsewhere.file("target");
        ASSERT_EQ(c.plant(path, outside), 0);
        bool had_outside = file_exists(outside);
        platform_lock_handle h;
        int os_error = 0;
        EXPECT_EQ(platform_directory_lock_take(path.c_str(), &h, &os_error), c.expected);
        if (c.expected == PLATFORM_LOCK_TAKEN) {
            struct stat st;
            ASSERT_EQ(lstat(path.c_str(), &st), 0);
            EXPECT_TRUE(S_ISREG(st.st_mode));
        } else {
            EXPECT_NE(os_error, 0);
        }
        /* The outside file is untouched, or still absent. */
        EXPECT_EQ(file_exists(outside), had_outside);
        if (had_outside) {
            EXPECT_EQ(read_file(outside), "precious");
        }
        platform_directory_lock_release(h);
    }
}
