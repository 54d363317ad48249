/*
 * Exercises the per-user named lock with real files and processes: what a second taker gets, when
 * a lock ends, and which directory holds the lock file. The fixture aims XDG_RUNTIME_DIR at a
 * scratch directory, so locks taken there stay apart from those of running programs. Where another
 * holder is needed, a forked child takes the lock and writes its result to a pipe, and the parent
 * reads that byte before trying the lock itself.
 */
#include "platform/user_lock.h"

#include <climits>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/common/test_util.h"

namespace {

const char *const NAME = "vlm_process_lock.tmp";

/* Points XDG_RUNTIME_DIR at a fresh private directory for the test's locks. */
struct private_runtime_dir : ::testing::Test {
    temp_dir runtime;
    std::string saved;
    bool had_saved = false;
    void SetUp() override {
        const char *old = getenv("XDG_RUNTIME_DIR");
        // Unset and empty are different states; the flag lets TearDown remove a variable that was
        // not there instead of leaving it empty.
        had_saved = old != nullptr;
        saved = old ? old : "";
        // The directory must be closed to others: one with mode 0777 is passed over, and the locks
        // would then land outside this test's directory.
        ASSERT_EQ(chmod(runtime.path.c_str(), 0700), 0);
        setenv("XDG_RUNTIME_DIR", runtime.path.c_str(), 1);
    }
    void TearDown() override {
        if (had_saved)
            setenv("XDG_RUNTIME_DIR", saved.c_str(), 1);
        else
            unsetenv("XDG_RUNTIME_DIR");
    }
    std::string lock_directory() {
        char buffer[PATH_MAX];
        EXPECT_EQ(platform_user_lock_directory(buffer, sizeof buffer), 1);
        return buffer;
    }
};

/* Forks a child that takes the lock, reports the outcome on a pipe, then runs then_do. */
pid_t child_holding_lock(int *report_fd, void (*then_do)()) {
    int p[2];
    if (pipe(p) != 0)
        abort();
    pid_t pid = fork();
    if (pid == 0) {
        close(p[0]);
        platform_lock_handle h;
        // The result becomes one digit, '1' for taken and '0' for already held. The handle is not
        // released here, so the lock lasts until the process ends or an exec closes the
        // descriptor.
        char ok = char('0' + platform_user_lock_take(NAME, &h));
        (void)!write(p[1], &ok, 1);
        fcntl(p[1], F_SETFD, FD_CLOEXEC);
        then_do();
        _exit(0);
    }
    // The parent's copy of the write end must go, or a read waiting for end of file would block.
    close(p[1]);
    *report_fd = p[0];
    return pid;
}

void sleep_forever() {
    for (;;)
        pause();
}

void become_sleep_program() {
    execlp("sleep", "sleep", "60", (char *)nullptr);
    _exit(127);
}

int mode_of(const std::string &path) {
    struct stat st;
    // lstat looks at the entry itself, not at a link's target; -1 for a missing path can equal no
    // mode.
    return lstat(path.c_str(), &st) == 0 ? int(st.st_mode & 07777) : -1;
}

char read_report(int fd) {
    // Stays '?' when nothing arrives, so the caller's check for '1' fails.
    char c = '?';
    EXPECT_EQ(read(fd, &c, 1), 1);
    return c;
}

} // namespace

using UserLock = private_runtime_dir;

TEST_F(UserLock, OneHolderAtATimeEvenWithinOneProcess) {
    platform_lock_handle first, second;
    ASSERT_EQ(platform_user_lock_take(NAME, &first), 1);
    // The same process is refused as well; fcntl record locks, which belong to a process, would
    // let this through.
    EXPECT_EQ(platform_user_lock_take(NAME, &second), 0);
    EXPECT_EQ(second, PLATFORM_NO_LOCK);
    /* Other names are other locks. */
    platform_lock_handle other;
    EXPECT_EQ(platform_user_lock_take("another.tmp", &other), 1);
    platform_user_lock_release(other);
    platform_user_lock_release(first);
    EXPECT_EQ(platform_user_lock_take(NAME, &second), 1);
    platform_user_lock_release(second);
    platform_user_lock_release(PLATFORM_NO_LOCK);
    EXPECT_TRUE(file_exists(lock_directory() + "/" + NAME));
}

TEST_F(UserLock, HolderKilledWithSigkillReleasesIt) {
    int report;
    pid_t child = child_holding_lock(&report, sleep_forever);
    ASSERT_EQ(read_report(report), '1');
    close(report);
    platform_lock_handle h;
    EXPECT_EQ(platform_user_lock_take(NAME, &h), 0);
    kill(child, SIGKILL);
    int status;
    // Reaping the child first matters: its descriptors are closed by then, so the next take does
    // not race with its exit.
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_EQ(platform_user_lock_take(NAME, &h), 1);
    platform_user_lock_release(h);
}

TEST_F(UserLock, ProgramStartedInPlaceOfTheHolderDoesNotInheritIt) {
    int report;
    pid_t child = child_holding_lock(&report, become_sleep_program);
    ASSERT_EQ(read_report(report), '1');
    /* The report pipe is close-on-exec too: end of file means the exec happened. */
    char c;
    EXPECT_EQ(read(report, &c, 1), 0);
    close(report);
    platform_lock_handle h;
    // The child was not killed yet, so the lock is free because of the exec and not because its
    // holder died.
    EXPECT_EQ(platform_user_lock_take(NAME, &h), 1);
    EXPECT_NE(fcntl(h, F_GETFD) & FD_CLOEXEC, 0);
    platform_user_lock_release(h);
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
}

TEST_F(UserLock, SymbolicLinkInPlaceOfTheLockFileIsRefused) {
    std::string target = runtime.file("elsewhere");
    ASSERT_EQ(symlink(target.c_str(), (lock_directory() + "/" + NAME).c_str()), 0);
    platform_lock_handle h;
    EXPECT_EQ(platform_user_lock_take(NAME, &h), PLATFORM_LOCK_NO_PLACE);
    EXPECT_EQ(h, PLATFORM_NO_LOCK);
    EXPECT_FALSE(file_exists(target));
}

TEST_F(UserLock, NamesWithDirectoryPartsAreRefused) {
    platform_lock_handle h;
    for (const char *bad : {"../x.tmp", "a/b", ""}) {
        EXPECT_EQ(platform_user_lock_take(bad, &h), PLATFORM_LOCK_NO_PLACE) << bad;
        EXPECT_EQ(h, PLATFORM_NO_LOCK);
    }
    EXPECT_EQ(platform_user_lock_take(nullptr, &h), PLATFORM_LOCK_NO_PLACE);
}

/* The places tried in order: a private $XDG_RUNTIME_DIR, then a private
 * $HOME/.cache/vellmora-locks (made when missing), then /tmp/vellmora-<uid>;
 * a place that is shared, a link or not absolute is passed over. */
TEST_F(UserLock, PlacesAreTriedInOrderAndOnlyPrivateOnesUsed) {
    std::string fallback = "/tmp/vellmora-" + std::to_string(geteuid());
    const char *old_home = getenv("HOME");
    std::string saved_home = old_home != nullptr ? old_home : "";
    temp_dir home;
    setenv("HOME", home.path.c_str(), 1);
    std::string home_place = home.file(".cache/vellmora-locks");
    EXPECT_EQ(lock_directory(), runtime.path);

    std::string shared = runtime.file("shared");
    ASSERT_EQ(mkdir(shared.c_str(), 0700), 0);
    // mkdir's mode is reduced by the umask, so chmod is what really opens the directory to others.
    ASSERT_EQ(chmod(shared.c_str(), 0777), 0);
    std::string link = runtime.file("link");
    // The link leads to a private directory, so being a link is the only reason to pass it over.
    ASSERT_EQ(symlink(runtime.path.c_str(), link.c_str()), 0);
    for (const std::string &dir :
         {shared, link, std::string("relative/dir"), runtime.file("none")}) {
        setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);
        EXPECT_EQ(lock_directory(), home_place) << dir;
    }
    unsetenv("XDG_RUNTIME_DIR");
    EXPECT_EQ(lock_directory(), home_place);
    EXPECT_EQ(mode_of(home_place), 0700);
    platform_lock_handle h;
    ASSERT_EQ(platform_user_lock_take(NAME, &h), PLATFORM_LOCK_TAKEN);
    EXPECT_TRUE(file_exists(home_place + "/" + NAME));
    platform_user_lock_release(h);

    /* A home place others may write, or a relative home, leads to /tmp. */
    ASSERT_EQ(chmod(home_place.c_str(), 0777), 0);
    EXPECT_EQ(lock_directory(), fallback);
    setenv("HOME", "relative/home", 1);
    EXPECT_EQ(lock_directory(), fallback);
    unsetenv("HOME");
    EXPECT_EQ(lock_directory(), fallback);
    // Four bytes cannot hold the fallback path, and the call reports 0 instead of a shortened
    // path.
    char tiny[4];
    EXPECT_EQ(platform_user_lock_directory(tiny, sizeof tiny), 0);
    setenv("HOME", saved_home.c_str(), 1);
}
