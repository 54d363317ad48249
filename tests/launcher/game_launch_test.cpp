/*
 * Checks what happens to a game program that can't be started: how it is judged beforehand, what
 * is printed, and that a failed launch removes it and gives up the process lock. Each test works
 * in its own temporary game directory under relative file names, so the fixture changes the
 * working directory of the whole process and restores it afterwards. Bits set in the diagnostic
 * mask hide messages; the fixture starts at 0, which shows everything, and tests raise the mask to
 * tell the message levels apart.
 */
#include "launcher/game_launch.h"

#include <cerrno>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "launcher/launcher_state.h"
#include "launcher/process_lock.h"
#include "support/diag.h"
#include "tests/common/test_util.h"
#include "tests/launcher/launcher_process.h"

namespace {

/* Runs each test inside a fresh game directory with the diagnostic mask at 0. */
struct GameDirectory : ::testing::Test {
    temp_dir dir;
    std::string saved_cwd;
    int32_t saved_mask = 0;
    void SetUp() override {
        char buf[4096];
        saved_cwd = getcwd(buf, sizeof buf) ? buf : "/";
        ASSERT_EQ(chdir(dir.path.c_str()), 0);
        saved_mask = diag_mask;
        diag_set_mask(0);
        launcher = launcher_state{0, 0, "", 0, PLATFORM_NO_LOCK};
    }
    void TearDown() override {
        release_process_lock();
        diag_set_mask(saved_mask);
        // TearDown runs before the fixture's members are destroyed, so the process has left the
        // directory before the temporary directory object goes away.
        ASSERT_EQ(chdir(saved_cwd.c_str()), 0);
    }
};

} // namespace

using BootFile = GameDirectory;

// The limit lies between 99 bytes, which is bad, and 100, which is accepted whatever the contents
// are. An empty file counts as too small, not as one that can't be opened.
TEST_F(BootFile, MissingOrShorterThanOneHundredBytesIsBad) {
    struct {
        const char *name;
        int size; /* -1: no file */
        int bad;
        std::string message;
    } cases[] = {
        {"missing.exe", -1, 1, "qerl_is_boot_file_bad() - cannot open image file 'missing.exe'.\n"},
        {"empty.exe", 0, 1,
         "qerl_is_boot_file_bad() - image 'empty.exe' is too small to be valid.\n"},
        {"short.exe", 99, 1,
         "qerl_is_boot_file_bad() - image 'short.exe' is too small to be valid.\n"},
        {"ok.exe", 100, 0, ""},
        {"big.exe", 100000, 0, ""},
    };
    for (const auto &c : cases) {
        if (c.size >= 0)
            write_file(c.name, std::string(size_t(c.size), 'g'));
        captured_stdout out;
        EXPECT_EQ(qerl_is_boot_file_bad(c.name), c.bad) << c.name;
        EXPECT_EQ(out.text(), c.message);
    }
    /* The open failure is a trace (256), the size failure an error (2). */
    diag_set_mask(256);
    captured_stdout out;
    EXPECT_EQ(qerl_is_boot_file_bad("missing.exe"), 1);
    EXPECT_EQ(qerl_is_boot_file_bad("short.exe"), 1);
    EXPECT_EQ(out.text(),
              "qerl_is_boot_file_bad() - image 'short.exe' is too small to be valid.\n");
}

// Both names exist, yet they must be reported like a file that can't be opened. Nothing ever
// writes to the FIFO, so a plain blocking open for reading would wait forever.
TEST_F(BootFile, FifoOrDirectoryAsTheGameIsBadWithoutBlocking) {
    ASSERT_EQ(mkfifo("fifo.exe", 0700), 0);
    ASSERT_EQ(mkdir("dir.exe", 0700), 0);
    for (const char *name : {"fifo.exe", "dir.exe"}) {
        alarm(20); /* opening the FIFO for reading would block: the alarm ends the test */
        captured_stdout out;
        EXPECT_EQ(qerl_is_boot_file_bad(name), 1) << name;
        alarm(0);
        EXPECT_EQ(out.text(), std::string("qerl_is_boot_file_bad() - cannot open image file '") +
                                  name + "'.\n");
    }
}

using LaunchGame = GameDirectory;

// Each row fails at a different stage: no file, a file under 100 bytes, and one of 200 bytes that
// passes the size check and fails only when executed, which gives ENOEXEC.
TEST_F(LaunchGame, UnusableGameFileIsDeletedAndTheLockReleased) {
    private_lock_directory locks;
    struct {
        const char *what;
        std::string bytes; /* empty: no file */
        std::string printed;
    } cases[] = {
        {"missing", "", ""},
        {"99 bytes", std::string(99, 'x'), ""},
        {"not a program", std::string(200, '\x01'),
         "Error in qerl_boot_exec(), exec failed.  Return code -1, error code " +
             std::to_string(ENOEXEC) + ". Filename: vellmora.exe\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // The "missing" row writes nothing and relies on the fresh directory; later rows write
        // their own file after the launch before them has deleted the old one.
        if (!c.bytes.empty())
            write_file("vellmora.exe", c.bytes);
        // Taken again for every row, because the launch before it has released the lock. This
        // makes the lock_held check below meaningful each time.
        ASSERT_EQ(take_process_lock("vlm_process_lock.tmp"), 1);
        /* A non-verbose attempt leaves 258: the size check is hidden, the exec failure shown. */
        diag_set_mask(258);
        captured_stdout out;
        EXPECT_EQ(launch_game("vellmora.exe"), 0);
        EXPECT_EQ(out.text(), c.printed);
        EXPECT_FALSE(file_exists("vellmora.exe"));
        EXPECT_EQ(launcher.lock_held, 0);
    }
    EXPECT_EQ(diag_mask, 0); /* after a failed start */
}

// Mode 0200 allows writing but not reading, and 500 bytes is long enough that size can't be the
// reason for the refusal. Deleting still works because it depends on the directory's permissions,
// not on the file's.
TEST_F(LaunchGame, UnreadableGameFileIsDeleted) {
    if (geteuid() == 0)
        GTEST_SKIP() << "root reads any file";
    write_file("vellmora.exe", std::string(500, 'x'));
    ASSERT_EQ(chmod("vellmora.exe", 0200), 0);
    EXPECT_EQ(launch_game("vellmora.exe"), 0);
    EXPECT_FALSE(file_exists("vellmora.exe"));
}
