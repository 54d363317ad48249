/*
 * Checks two helpers on a real file system: one makes the directories leading up to a path's last
 * component, the other makes a whole directory path and proves it writeable by creating and
 * removing a probe file. Each test works from inside a scratch directory, so relative paths,
 * drive-like names and planted entries stay there. On failure both helpers return 0 and put the
 * path they stopped at in the caller's string, which these tests expect to stay empty on success.
 */
#include "support/directories.h"

#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "tests/common/test_util.h"

namespace {

bool is_directory(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

/* Runs the test body from inside dir, so relative paths land there. */
struct in_directory {
    std::string saved;
    explicit in_directory(const std::string &dir) {
        char buf[4096];
        saved = getcwd(buf, sizeof buf) ? buf : "/";
        EXPECT_EQ(chdir(dir.c_str()), 0);
    }
    // Tests declare this after their temp_dir, so it is destroyed first and the process has left
    // the directory before the temp_dir goes.
    ~in_directory() { (void)chdir(saved.c_str()); }
};

} // namespace

TEST(RecursiveMkdir, MakesEveryDirectoryBeforeTheLastSeparator) {
    temp_dir dir;
    in_directory here(dir.path);
    bounded_string failed;
    // The last component is taken as a file name and left unmade: only "tmp" appears.
    EXPECT_EQ(qerl_recursive_mkdir("tmp/update.tmp", 0700, &failed), 1);
    EXPECT_TRUE(is_directory("tmp"));
    EXPECT_FALSE(file_exists("tmp/update.tmp"));

    // Backslashes separate like slashes and a doubled separator counts once. The trailing one
    // makes "c" a directory too, since nothing follows it.
    EXPECT_EQ(qerl_recursive_mkdir("a\\b//c\\", 0700, &failed), 1);
    EXPECT_TRUE(is_directory("a/b/c"));

    // Without a separator there is no directory to make, which counts as success.
    EXPECT_EQ(qerl_recursive_mkdir("", 0700, &failed), 1);
    EXPECT_EQ(qerl_recursive_mkdir("plainfile", 0700, &failed), 1);
    EXPECT_FALSE(file_exists("plainfile"));

    std::string absolute = dir.path + "/x/y/z";
    EXPECT_EQ(qerl_recursive_mkdir(absolute.c_str(), 0700, &failed), 1);
    EXPECT_TRUE(is_directory(dir.path + "/x/y"));
    EXPECT_FALSE(file_exists(absolute));
    EXPECT_STREQ(failed.text, "");
}

TEST(RecursiveMkdir, ReportsThePathMadeSoFarOnFailure) {
    temp_dir dir;
    in_directory here(dir.path);
    write_file("file", "x");
    struct {
        const char *path;
        const char *failed;
    } cases[] = {
        {"//hostonly", "//hostonly"},
        {"file/sub/name", "file/sub"}, /* an existing plain file counts as existing */
    };
    // For "file/sub/name" the walk gets past "file", then fails at "file/sub" because a plain file
    // cannot hold a directory.
    for (const auto &c : cases) {
        bounded_string failed;
        EXPECT_EQ(qerl_recursive_mkdir(c.path, 0700, &failed), 0) << c.path;
        EXPECT_STREQ(failed.text, c.failed);
        // The string for the failed path is optional; the result is the same without it.
        EXPECT_EQ(qerl_recursive_mkdir(c.path, 0700, nullptr), 0) << c.path;
    }
    captured_stdout out;
    EXPECT_EQ(qerl_recursive_mkdir(nullptr, 0700, nullptr), 0);
    EXPECT_EQ(out.text(), "Error in qerl_recursive_mkdir(), NULL path.\n");
}

TEST(RecursiveMkdir, DrivePrefixIsKeptAsFirstComponent) {
    temp_dir dir;
    in_directory here(dir.path);
    /* The drive is never made; on POSIX "C:" is a directory that must exist. */
    bounded_string failed;
    EXPECT_EQ(qerl_recursive_mkdir("C:\\games\\x", 0700, &failed), 0);
    // The report names the first directory that could not be made, with the backslash already
    // turned into a slash.
    EXPECT_STREQ(failed.text, "C:/games");
    EXPECT_FALSE(file_exists("C:"));
    failed.clear();
    ASSERT_EQ(mkdir("C:", 0700), 0);
    EXPECT_EQ(qerl_recursive_mkdir("C:\\games\\x", 0700, &failed), 1);
    EXPECT_TRUE(is_directory("C:/games"));
    EXPECT_FALSE(file_exists("C:/games/x"));
    /* Without a separator after the drive, the first component follows it directly. */
    EXPECT_EQ(qerl_recursive_mkdir("C:rel/x", 0700, &failed), 1);
    EXPECT_TRUE(is_directory("C:rel"));
    EXPECT_STREQ(failed.text, "");
}

TEST(WriteableDirectory, MakesDirectoryAndProbesWithoutLeavingTheProbe) {
    temp_dir dir;
    in_directory here(dir.path);
    bounded_string failed;
    // Unlike qerl_recursive_mkdir, this makes the last component as well.
    EXPECT_EQ(qerl_create_and_check_writeable_directory("new/deeper", 0755, &failed), 1);
    EXPECT_TRUE(is_directory("new/deeper"));
    struct stat st;
    ASSERT_EQ(stat("new/deeper", &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u); /* the mode argument is not used */
    EXPECT_FALSE(file_exists("new/deeper/xx-rw-test.qqq"));
    // An empty path stands for the current directory, so the next check looks for a leftover probe
    // there.
    EXPECT_EQ(qerl_create_and_check_writeable_directory("", 0700, &failed), 1);
    EXPECT_FALSE(file_exists("xx-rw-test.qqq"));
    EXPECT_STREQ(failed.text, "");

    captured_stdout out;
    EXPECT_EQ(qerl_create_and_check_writeable_directory(nullptr, 0700, &failed), 0);
    EXPECT_EQ(out.text(), "Error in qerl_create_and_check_writeable_directory(), NULL path.\n");
}

TEST(WriteableDirectory, UnwriteableDirectoryReportsTheProbePath) {
    if (geteuid() == 0)
        GTEST_SKIP() << "root writes into any directory";
    temp_dir dir;
    in_directory here(dir.path);
    // Mode 0500 lets the owner list and enter the directory but not create entries in it.
    ASSERT_EQ(mkdir("locked", 0500), 0);
    bounded_string failed;
    EXPECT_EQ(qerl_create_and_check_writeable_directory("locked", 0700, &failed), 0);
    EXPECT_STREQ(failed.text, "locked/xx-rw-test.qqq");
    failed.clear();
    // Here the directory itself cannot be made, so its own path is reported and not that of a
    // probe inside it.
    EXPECT_EQ(qerl_create_and_check_writeable_directory("locked/sub", 0700, &failed), 0);
    EXPECT_STREQ(failed.text, "locked/sub");
}

TEST(WriteableDirectory, ProbeNeverWritesThroughAPlantedEntry) {
    temp_dir dir;
    in_directory here(dir.path);
    write_file("outside.txt", "player's file");
    ASSERT_EQ(mkdir("game", 0700), 0);
    ASSERT_EQ(mkdir("fifo-game", 0700), 0);
    // A link's relative target is resolved from the link's directory, so "../outside.txt" reaches
    // the file beside "game".
    ASSERT_EQ(symlink("../outside.txt", "game/xx-rw-test.qqq"), 0);
    ASSERT_EQ(mkfifo("fifo-game/xx-rw-test.qqq", 0600), 0);
    alarm(20); /* a probe opened through the FIFO would block: the alarm ends the test */
    bounded_string failed;
    EXPECT_EQ(qerl_create_and_check_writeable_directory("game", 0700, &failed), 1);
    EXPECT_EQ(qerl_create_and_check_writeable_directory("fifo-game", 0700, &failed), 1);
    // The pending alarm must be cancelled, or SIGALRM would end the whole test program during a
    // later test.
    alarm(0);
    EXPECT_EQ(read_file("outside.txt"), "player's file");
    /* The planted entries were removed, not followed; nothing of the probe is left. */
    EXPECT_FALSE(file_exists("game/xx-rw-test.qqq"));
    EXPECT_FALSE(file_exists("fifo-game/xx-rw-test.qqq"));
    EXPECT_STREQ(failed.text, "");

    /* A directory under the probe's name is not the probe's to remove. */
    ASSERT_EQ(mkdir("busy", 0700), 0);
    // The file inside keeps the directory from being empty, so neither unlink nor rmdir could
    // remove it.
    write_file("busy/xx-rw-test.qqq/inside", "kept");
    EXPECT_EQ(qerl_create_and_check_writeable_directory("busy", 0700, &failed), 0);
    EXPECT_STREQ(failed.text, "busy/xx-rw-test.qqq");
    EXPECT_EQ(read_file("busy/xx-rw-test.qqq/inside"), "kept");
}
