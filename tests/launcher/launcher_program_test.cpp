/*
 * The built launcher program run as a player runs it: in a game directory,
 * answering its waits for return on standard input. Until the update attempt
 * contacts a server, an attempt never completes here (the directory has no
 * manifest), so these tests follow the "unable to contact server" road.
 */
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/user_lock.h"
#include "tests/common/test_util.h"
#include "tests/launcher/launcher_process.h"

namespace {

// Used both to wait until a launcher stands at this prompt and to mark where the text after it
// must begin.
const char *const NO_SERVER_PROMPT = "Press return to start the game.\n";
// Includes the exit prompt, so it can be matched as the very end of a run's output.
const char *const CANNOT_START = "\n"
                                 "Unable to start game.  Please try again when attached to a\n"
                                 "network so I can update the game.\n"
                                 "\n"
                                 "Press return to exit.\n";
const char *const ALREADY_RUNNING = "\n"
                                    "Sorry, it looks like there's an Vellmora update already\n"
                                    "running.  Please wait until it's finished and try again.\n"
                                    "\n"
                                    "Press return to exit.\n";

struct LauncherProgram : ::testing::Test {
    private_lock_directory locks;
    temp_dir game_dir;
    std::string program = launcher_program_path();
    void SetUp() override { ASSERT_TRUE(file_exists(program)) << program << " is not built"; }
    // Looks only for the file; whether somebody holds the lock is answered by lock_is_free().
    bool lock_file_exists() { return file_exists(locks.runtime.file("vlm_process_lock.tmp")); }
    // Finds out by taking the lock and giving it straight back, so a true answer leaves nothing
    // held by the test.
    bool lock_is_free() {
        platform_lock_handle h;
        if (platform_user_lock_take("vlm_process_lock.tmp", &h) != PLATFORM_LOCK_TAKEN)
            return false;
        platform_user_lock_release(h);
        return true;
    }
};

// The length is checked first, because the unsigned subtraction would wrap for a text shorter than
// the ending.
bool ends_with(const std::string &text, const std::string &end) {
    return text.size() >= end.size() &&
           text.compare(text.size() - end.size(), end.size(), end) == 0;
}

} // namespace

TEST_F(LauncherProgram, HelpAndUnknownOptionsPrintUsageWithOwnPathAndEndWithStatusOne) {
    std::string usage = "Usage:  " + program + " [-h]       - this help\n" + "Usage:  " + program +
                        " [-v]       - be more verbose\n" + "Usage:  " + program +
                        " [-a]       - run with admin permissions\n" + "\n";
    // Printed by the program after the usage text, for the unknown option as well as for the help.
    std::string stable = "This program updates and runs the STABLE version of Vellmora.\n";
    struct {
        std::vector<std::string> args;
        std::string output;
    } cases[] = {
        {{"-h"}, usage + stable},
        {{"-V", "-H"}, usage + stable},
        {{"-x"}, "Sorry, unknown option.\n\n" + usage + stable},
    };
    for (const auto &c : cases) {
        // The program's full path is argv[0], and the usage lines repeat it, so the expected text
        // is built from the same string.
        std::vector<std::string> argv = {program};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        launcher_process p;
        ASSERT_TRUE(p.start(argv, game_dir.path));
        /* No wait for return: the input stays open and unused. */
        EXPECT_EQ(p.wait(), 1) << c.args[0];
        EXPECT_EQ(p.output, c.output);
    }
    // All three runs end before a lock is taken, so not even the file appears.
    EXPECT_FALSE(lock_file_exists());
}

TEST_F(LauncherProgram, SecondInstanceWhileTheFirstWaitsIsTurnedAway) {
    launcher_process first;
    ASSERT_TRUE(first.start({program}, game_dir.path));
    // Reaching the prompt proves that the first launcher already has its lock; starting the second
    // sooner would make it a race.
    ASSERT_TRUE(first.read_until(NO_SERVER_PROMPT)) << first.output;
    EXPECT_NE(first.output.find("Sorry, unable to contact server for updates.  Vellmora will try\n"
                                "to update again next time you run it.\n\n"),
              std::string::npos);

    launcher_process second;
    ASSERT_TRUE(second.start({program}, game_dir.path));
    ASSERT_TRUE(second.read_until("Press return to exit.\n")) << second.output;
    EXPECT_EQ(second.output, ALREADY_RUNNING);
    second.send("\n");
    EXPECT_EQ(second.wait(), 1);

    /* The first goes on undisturbed: no game file, so it cannot start it. */
    EXPECT_FALSE(lock_is_free());
    first.send("\n");
    ASSERT_TRUE(first.read_until("Press return to exit.\n")) << first.output;
    // The lock is given up before the exit prompt is answered, so a launcher left standing there
    // does not block another one.
    EXPECT_TRUE(lock_is_free());
    first.send("\n");
    EXPECT_EQ(first.wait(), 1);
    // Only the end is compared, since the no-server text comes before it in the same output.
    EXPECT_TRUE(ends_with(first.output, CANNOT_START)) << first.output;
}

TEST_F(LauncherProgram, LaunchersWithDifferentLockPlacesStillShareTheGameDirectoryLock) {
    launcher_process first;
    ASSERT_TRUE(first.start({program}, game_dir.path));
    ASSERT_TRUE(first.read_until(NO_SERVER_PROMPT)) << first.output;

    /* Another runtime directory and home: a per-user lock of its own, but
     * the same game directory. */
    temp_dir other_runtime, other_home;
    ASSERT_EQ(chmod(other_runtime.path.c_str(), 0700), 0);
    // Copied into a string at once, because the setenv calls below may invalidate the pointer
    // getenv returned.
    std::string saved_home = getenv("HOME") != nullptr ? getenv("HOME") : "";
    setenv("XDG_RUNTIME_DIR", other_runtime.path.c_str(), 1);
    setenv("HOME", other_home.path.c_str(), 1);
    launcher_process second;
    // The child takes its environment from the test, so the variables are changed just around this
    // call. The result is kept and checked only after they are put back, since a failing ASSERT
    // would leave the function with the wrong values set.
    bool started = second.start({program}, game_dir.path);
    setenv("XDG_RUNTIME_DIR", locks.runtime.path.c_str(), 1);
    setenv("HOME", saved_home.c_str(), 1);
    ASSERT_TRUE(started);
    ASSERT_TRUE(second.read_until("Press return to exit.\n")) << second.output;
    EXPECT_EQ(second.output, ALREADY_RUNNING);
    second.send("\n");
    EXPECT_EQ(second.wait(), 1);
    // The second launcher leaves no per-user lock file in its own runtime directory, although
    // nobody else uses that place.
    EXPECT_FALSE(file_exists(other_runtime.file("vlm_process_lock.tmp")));

    first.send("\n");
    ASSERT_TRUE(first.read_until("Press return to exit.\n")) << first.output;
    first.send("\n");
    EXPECT_EQ(first.wait(), 1);
    // The file in the game directory stays behind after both launchers have ended; its presence
    // alone does not mean that the lock is held.
    EXPECT_TRUE(file_exists(game_dir.file("vlm_directory_lock.tmp")));
}

TEST_F(LauncherProgram, BecomesTheGameInTheSameProcess) {
    /* A game that is a shell script, freshly written without execute permission. */
    std::string game = "#!/bin/sh\n"
                       "echo \"game pid $$ in $(pwd) as $0 with $#\"\n"
                       "read line\n"
                       "echo \"game got $line\"\n"
                       "exit 7\n";
    // Adds 103 bytes of shell comment, which takes the script well past the 99 bytes that another
    // test here shows being refused.
    game += "# " + std::string(100, '-') + "\n";
    write_file(game_dir.file("vellmora.exe"), game);
    ASSERT_EQ(chmod(game_dir.file("vellmora.exe").c_str(), 0644), 0);
    char real[PATH_MAX];
    // The game prints its directory with pwd, which may give the path with links resolved, so the
    // expected text uses the resolved form.
    ASSERT_NE(realpath(game_dir.path.c_str(), real), nullptr);

    launcher_process p;
    ASSERT_TRUE(p.start({program}, game_dir.path));
    ASSERT_TRUE(p.read_until(NO_SERVER_PROMPT)) << p.output;
    p.send("\n");
    // Waits for the end of the game's first line, so that the whole line is there to compare.
    ASSERT_TRUE(p.read_until("with 0\n")) << p.output;
    // The shell's $$ equals the pid the test started, which holds only if the launcher replaced
    // itself by exec instead of starting a child.
    std::string started =
        "game pid " + std::to_string(p.pid) + " in " + real + " as vellmora.exe with 0\n";
    /* The launcher's text came out before the game's (flushed before the exec). */
    EXPECT_TRUE(ends_with(p.output, std::string(NO_SERVER_PROMPT) + started)) << p.output;
    /* The game does not hold the launcher's lock. */
    EXPECT_TRUE(lock_is_free());
    /* The game reads the same console and its exit status is the process's. */
    p.send("hello\n");
    // 7 is the script's own exit code, passed on with no launcher left in between.
    EXPECT_EQ(p.wait(), 7);
    EXPECT_TRUE(ends_with(p.output, "game got hello\n")) << p.output;
    struct stat st;
    ASSERT_EQ(stat(game_dir.file("vellmora.exe").c_str(), &st), 0);
    // The file began as 0644, and 0644 with 0100 added is 0744: execute permission is given to the
    // owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0744u);
}

// The 99 byte file is turned down with no message of its own, while the 300 byte one gets as far
// as exec and fails there with ENOEXEC, which adds the error line. Both are deleted afterwards.
TEST_F(LauncherProgram, UnusableGameFileIsDeletedWithTheUnableToStartLines) {
    struct {
        const char *what;
        std::string bytes;
        // Text expected between the start prompt and the unable-to-start lines.
        std::string shown;
    } cases[] = {
        {"99 bytes", std::string(99, 'x'), ""},
        {"not a program", std::string(300, '\x7f'),
         "Error in qerl_boot_exec(), exec failed.  Return code -1, error code " +
             std::to_string(ENOEXEC) + ". Filename: vellmora.exe\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Written anew for each case, as the run before has deleted it.
        write_file(game_dir.file("vellmora.exe"), c.bytes);
        launcher_process p;
        ASSERT_TRUE(p.start({program}, game_dir.path));
        // Both answers are sent ahead and stay in the pipe until the two waits read them one at a
        // time.
        p.send("\n\n");
        EXPECT_EQ(p.wait(), 1);
        EXPECT_TRUE(ends_with(p.output, std::string(NO_SERVER_PROMPT) + c.shown + CANNOT_START))
            << p.output;
        EXPECT_FALSE(file_exists(game_dir.file("vellmora.exe")));
    }
}

TEST_F(LauncherProgram, VerboseRunNamesAMissingGameFile) {
    launcher_process p;
    ASSERT_TRUE(p.start({program, "-v"}, game_dir.path));
    p.send("\n\n");
    EXPECT_EQ(p.wait(), 1);
    // Searched for anywhere in the output, while the ending is checked separately.
    EXPECT_NE(p.output.find("qerl_is_boot_file_bad() - cannot open image file 'vellmora.exe'.\n"),
              std::string::npos)
        << p.output;
    EXPECT_TRUE(ends_with(p.output, CANNOT_START)) << p.output;
}

TEST_F(LauncherProgram, ClosedInputEndsEveryWait) {
    launcher_process p;
    ASSERT_TRUE(p.start({program}, game_dir.path));
    // No other process holds the write end, so both waits meet end of file instead of blocking,
    // and the run ends as if return had been pressed twice.
    p.close_input();
    EXPECT_EQ(p.wait(), 1);
    EXPECT_TRUE(ends_with(p.output, CANNOT_START)) << p.output;
}
