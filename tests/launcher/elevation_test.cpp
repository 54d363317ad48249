/*
 * Checks how the launcher asks for administrator rights and how it reports a refusal. No real
 * authorisation takes place: the fixture puts a shell script named pkexec first on PATH, which
 * records its arguments and whether the process lock was free, then exits with a status chosen by
 * the test. The tests steer it through environment variables and compare its log and the printed
 * text. The restart ends its process, so it runs in a child and leaves its results in files. The
 * environment, the lock and the diagnostic mask are shared by the whole process, so each test must
 * put them back.
 */
#include "launcher/elevation.h"

#include <cstdio>
#include <cstdlib>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "launcher/launcher_state.h"
#include "launcher/process_lock.h"
#include "support/diag.h"
#include "tests/common/test_util.h"
#include "tests/launcher/launcher_process.h"

// Pins the text of each result code, as later tests expect two of them in printed errors: 2 when
// pkexec is not found and 5 when the request is declined. The codes in the gaps, such as 1, 4 or
// 12, and negative ones all share one fallback text.
TEST(ShellExecResultText, EveryResultHasItsText) {
    struct {
        int result;
        const char *text;
    } cases[] = {
        {0, "The operating system is out of memory or resources."},
        {2, "The specified file was not found."},
        {3, "The specified path was not found."},
        {5, "The operating system denied access to the specified file."},
        {8, "There was not enough memory to complete the operation."},
        {11, "The .exe file is invalid."},
        {26, "A sharing violation occurred."},
        {27, "The file name association is incomplete or invalid."},
        {28, "DDE error of some sort."},
        {29, "DDE error of some sort."},
        {30, "DDE error of some sort."},
        {31, "There is no application associated with the given file name extension."},
        {32, "The specified DLL was not found."},
    };
    for (const auto &c : cases)
        EXPECT_STREQ(shell_exec_result_text(c.result), c.text) << c.result;
    for (int r : {1, 4, 6, 7, 9, 10, 12, 18, 25, -1, -5000})
        EXPECT_STREQ(shell_exec_result_text(r), "Unknown error") << r;
}

// Compares with the effective user id, so the test holds whether the suite runs as root or as an
// ordinary user.
TEST(IsUserAdmin, EffectiveRootIsAdministrator) {
    EXPECT_EQ(is_user_admin(), geteuid() == 0 ? 1 : 0);
}

namespace {

/*
 * A fake pkexec first on PATH: it logs whether the process lock is free
 * (util-linux flock), then its arguments one per line, into $FAKE_PKEXEC_LOG,
 * and exits with $FAKE_PKEXEC_STATUS.
 */
struct Elevation : ::testing::Test {
    private_lock_directory locks;
    temp_dir dir;
    std::string saved_path, log, program;
    int32_t saved_mask = 0;
    void SetUp() override {
        saved_path = getenv("PATH") ? getenv("PATH") : "";
        log = dir.file("log");
        // The first echo truncates the log and the arguments are appended after it, so the log
        // describes the latest call only. With one argument per line, a path that was split at a
        // space would show up as two lines.
        write_file(dir.file("bin/pkexec"),
                   "#!/bin/sh\n"
                   "if flock -n \"$XDG_RUNTIME_DIR/vlm_process_lock.tmp\" true; then\n"
                   "  echo lock-free > \"$FAKE_PKEXEC_LOG\"\n"
                   "else\n"
                   "  echo lock-held > \"$FAKE_PKEXEC_LOG\"\n"
                   "fi\n"
                   "for a in \"$@\"; do printf '%s\\n' \"$a\"; done >> \"$FAKE_PKEXEC_LOG\"\n"
                   "exit \"${FAKE_PKEXEC_STATUS:-0}\"\n");
        ASSERT_EQ(chmod(dir.file("bin/pkexec").c_str(), 0755), 0);
        // The directory name contains a space on purpose, to show that the program path reaches
        // pkexec as a single argument.
        program = dir.file("my games/vellmora-launcher");
        write_file(program, "#!/bin/sh\n");
        ASSERT_EQ(chmod(program.c_str(), 0755), 0);
        // The old PATH stays behind the script's directory because the script itself needs flock
        // from it.
        setenv("PATH", (dir.file("bin") + ":" + saved_path).c_str(), 1);
        setenv("FAKE_PKEXEC_LOG", log.c_str(), 1);
        unsetenv("FAKE_PKEXEC_STATUS");
        saved_mask = diag_mask;
        // The launcher state is global, so it is set anew for each test; otherwise verbosity or a
        // held lock could carry over from the previous one.
        launcher = launcher_state{0, 0, program.c_str(), 0, PLATFORM_NO_LOCK};
    }
    void TearDown() override {
        release_process_lock();
        setenv("PATH", saved_path.c_str(), 1);
        unsetenv("FAKE_PKEXEC_LOG");
        unsetenv("FAKE_PKEXEC_STATUS");
        diag_set_mask(saved_mask);
    }
};

} // namespace

// Goes through the three outcomes in turn: exit status 0 returns 1 and prints nothing, status 126
// is reported as access denied, and a missing pkexec as file not found. Mask 258 is 256 + 2 and
// hides those two levels; 32 is not among them, so the errors still show.
TEST_F(Elevation, AcceptedRequestIsSilentAndDeclinedOneReportsAtLevel32) {
    diag_set_mask(258);
    {
        captured_stdout out;
        EXPECT_EQ(qerl_win32_exec_with_admin_permissions(program.c_str(), "-a"), 1);
        EXPECT_EQ(out.text(), "");
    }
    setenv("FAKE_PKEXEC_STATUS", "126", 1);
    {
        captured_stdout out;
        EXPECT_EQ(qerl_win32_exec_with_admin_permissions(program.c_str(), "-a"), 0);
        EXPECT_EQ(out.text(), "Error in qerl_win32_exec_with_admin_permissions(), The operating "
                              "system denied access to the specified file.\n");
    }
    // Replaces PATH entirely with a directory that does not exist, so that neither the script nor
    // a pkexec installed on the machine can be found.
    setenv("PATH", dir.file("nowhere").c_str(), 1);
    {
        captured_stdout out;
        EXPECT_EQ(qerl_win32_exec_with_admin_permissions(program.c_str(), "-a"), 0);
        EXPECT_EQ(out.text(), "Error in qerl_win32_exec_with_admin_permissions(), The specified "
                              "file was not found.\n");
    }
}

// The exit status is 1 in every row, whether or not the request was accepted. Verbose mode adds
// "-v" to the passed options and prints one line beforehand.
TEST_F(Elevation, RestartPassesOptionsReleasesTheLockAndEndsWithStatusOne) {
    struct {
        int verbose;
        const char *helper_status;
        std::string log;
        std::string printed;
    } cases[] = {
        {0, "0", "lock-free\n--keep-cwd\n" + program + "\n-a\n", ""},
        {1, "0", "lock-free\n--keep-cwd\n" + program + "\n-a\n-v\n",
         "Trying to get admin permissions.\n"},
        {0, "126", "lock-free\n--keep-cwd\n" + program + "\n-a\n",
         "Error in qerl_win32_exec_with_admin_permissions(), The operating system denied access "
         "to the specified file.\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.verbose ? "verbose" : "quiet");
        // Removes the previous row's log, so a helper that was never started can't pass with old
        // contents.
        unlink(log.c_str());
        setenv("FAKE_PKEXEC_STATUS", c.helper_status, 1);
        launcher.verbose_mode = c.verbose;
        std::string printed_file = dir.file("printed");
        // The block runs in a child process, so its lock, mask and redirected output don't affect
        // this one. Output goes to a file because the death test itself matches only stderr.
        // Statuses 99 and 98 mark a failed preparation and can't be confused with the expected 1.
        EXPECT_EXIT(
            {
                if (freopen(printed_file.c_str(), "w", stdout) == nullptr)
                    _exit(99);
                diag_set_mask(258);
                if (!take_process_lock("vlm_process_lock.tmp"))
                    _exit(98);
                restart_with_admin_permissions();
            },
            ::testing::ExitedWithCode(1), "");
        // The child held the lock just before the restart, so "lock-free" in the log proves that
        // it was released before pkexec started. Otherwise the elevated launcher would find it
        // taken.
        EXPECT_EQ(read_file(log), c.log);
        EXPECT_EQ(read_file(printed_file), c.printed);
    }
}
