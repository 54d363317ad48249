#include "platform/admin_rights.h"

#include <gtest/gtest.h>

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#include <shlobj.h>

/* The shell's own answer (IsUserAnAdmin) is the same question asked of the
 * same token through another door. */
TEST(AdminRights, AdministratorMeansTheAdministratorsGroupInForce) {
    EXPECT_EQ(platform_is_admin(), IsUserAnAdmin() ? 1 : 0);
}
#else
#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "tests/common/test_util.h"

namespace {

/*
 * Puts a fake pkexec first on PATH. It writes its working directory and then
 * each argument on a line of its own into $FAKE_PKEXEC_LOG and exits with
 * $FAKE_PKEXEC_STATUS.
 */
struct FakePkexec : ::testing::Test {
    temp_dir dir;
    std::string saved_path, saved_cwd;
    std::string log;
    void SetUp() override {
        saved_path = getenv("PATH") ? getenv("PATH") : "";
        char buf[4096];
        saved_cwd = getcwd(buf, sizeof buf) ? buf : "/";
        log = dir.file("log");
        write_file(dir.file("bin/pkexec"), "#!/bin/sh\n"
                                           "pwd > \"$FAKE_PKEXEC_LOG\"\n"
                                           "for a in \"$@\"; do printf '%s\\n' \"$a\"; done "
                                           ">> \"$FAKE_PKEXEC_LOG\"\n"
                                           "exit \"${FAKE_PKEXEC_STATUS:-0}\"\n");
        ASSERT_EQ(chmod(dir.file("bin/pkexec").c_str(), 0755), 0);
        setenv("PATH", (dir.file("bin") + ":" + saved_path).c_str(), 1);
        setenv("FAKE_PKEXEC_LOG", log.c_str(), 1);
        unsetenv("FAKE_PKEXEC_STATUS");
    }
    void TearDown() override {
        setenv("PATH", saved_path.c_str(), 1);
        unsetenv("FAKE_PKEXEC_LOG");
        unsetenv("FAKE_PKEXEC_STATUS");
        ASSERT_EQ(chdir(saved_cwd.c_str()), 0);
    }
    std::string make_program(const std::string &relative) {
        std::string path = dir.file(relative);
        write_file(path, "#!/bin/sh\nexit 0\n");
        EXPECT_EQ(chmod(path.c_str(), 0755), 0);
        return path;
    }
};

} // namespace

TEST_F(FakePkexec, PathsAndWordsArriveAsSingleUninterpretedArguments) {
    std::string program = make_program("game dir/$(touch pwned); 'x' \"y\"/launcher");
    std::string game_dir = dir.file("game dir");
    ASSERT_EQ(chdir(game_dir.c_str()), 0);
    EXPECT_GT(platform_run_elevated(program.c_str(), "-a -v"), 32);
    EXPECT_EQ(read_file(log), game_dir + "\n--keep-cwd\n" + program + "\n-a\n-v\n");
    EXPECT_FALSE(file_exists(game_dir + "/pwned"));
    EXPECT_FALSE(file_exists(dir.file("pwned")));
}

TEST_F(FakePkexec, RelativeAndBareProgramNamesBecomeAbsolute) {
    std::string program = make_program("bin/vellmora-launcher");
    ASSERT_EQ(chdir(dir.path.c_str()), 0);
    EXPECT_GT(platform_run_elevated("./bin/vellmora-launcher", "-a"), 32);
    EXPECT_EQ(read_file(log), dir.path + "\n--keep-cwd\n" + program + "\n-a\n");
    /* A name without '/' is found on PATH, as the shell found it. */
    EXPECT_GT(platform_run_elevated("vellmora-launcher", " -a\t"), 32);
    EXPECT_EQ(read_file(log), dir.path + "\n--keep-cwd\n" + program + "\n-a\n");
}

TEST_F(FakePkexec, FailuresMapOntoTheRunasResults) {
    std::string program = make_program("launcher");
    write_file(dir.file("plain"), "x");
    struct {
        const char *status; /* the helper's exit status */
        std::string program;
        int result; /* the expected result when not "accepted" (above 32) */
    } cases[] = {
        {"126", program, 5},                   /* user dismissed the prompt */
        {"127", program, 5},                   /* not authorised */
        {"1", program, 33},                    /* the elevated launcher ended with 1 */
        {"0", dir.file("missing"), 2},         /* no such program */
        {"0", dir.file("plain/launcher"), 3},  /* a path component is not a directory */
        {"0", "no-such-launcher-anywhere", 2}, /* not on PATH */
        {"0", "", 2},
    };
    for (const auto &c : cases) {
        setenv("FAKE_PKEXEC_STATUS", c.status, 1);
        int r = platform_run_elevated(c.program.c_str(), "-a");
        if (c.result > 32)
            EXPECT_GT(r, 32) << c.program << " status " << c.status;
        else
            EXPECT_EQ(r, c.result) << c.program << " status " << c.status;
    }
}

TEST_F(FakePkexec, MissingHelperIsFileNotFound) {
    std::string program = make_program("launcher");
    setenv("PATH", dir.file("empty-bin").c_str(), 1);
    EXPECT_EQ(platform_run_elevated(program.c_str(), "-a"), 2);
    EXPECT_FALSE(file_exists(log));
}

TEST(AdminRights, AdministratorMeansEffectiveRoot) {
    EXPECT_EQ(platform_is_admin(), geteuid() == 0 ? 1 : 0);
}
#endif
