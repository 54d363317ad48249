/*
 * The platform's file calls against a hostile game directory: links, FIFOs
 * and directories planted where the launcher creates, reads, replaces or
 * takes the mode of a file. Every planted entry points at a file inside the
 * test's own temporary directory, whose bytes must come through unchanged.
 * A call that would block on a FIFO is caught by an alarm that ends the test
 * process (the default action of SIGALRM), so a hang is a failure, not a
 * stuck run.
 */
#include "platform/durable_file.h"
#include "platform/file_permissions.h"
#include "platform/file_system.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "tests/common/test_util.h"

namespace {

// The limit covers a whole guard scope, not one call: in the SyncBatch test a single alarm spans
// all seven rows and the single-file calls after them.
enum { HANG_LIMIT_SECONDS = 20 };

/* Arms an alarm for the scope: a call that blocks for ever ends the process. */
struct hang_guard {
    // A process has only one pending alarm. A second guard would restart the count, and whichever
    // guard ended first would cancel it for both, so guards must not be nested.
    hang_guard() { alarm(HANG_LIMIT_SECONDS); }
    ~hang_guard() { alarm(0); }
};

// The tests trace a case by its number, so the order matters when reading a failure: a trace of 4
// is FIFO and 5 is DIRECTORY.
enum planted { NOTHING, STALE_FILE, LINK_TO_OUTSIDE, DANGLING_LINK, FIFO, DIRECTORY };

/* Puts the planted entry at path; "outside" is the file a link points at. */
void plant(planted what, const std::string &path, const std::string &outside) {
    // A failed ASSERT returns from this function only. The failure is recorded, but the calling
    // test goes on with the entry missing, so look at the first failure reported.
    switch (what) {
    case NOTHING:
        break;
    case STALE_FILE:
        write_file(path, "stale");
        break;
    case LINK_TO_OUTSIDE:
        ASSERT_EQ(symlink(outside.c_str(), path.c_str()), 0);
        break;
    case DANGLING_LINK:
        // Nothing creates the ".none" name, so the link leads nowhere. A create that followed the
        // link would bring that file into being, which CreateNewStream checks for at the end of
        // each case.
        ASSERT_EQ(symlink((outside + ".none").c_str(), path.c_str()), 0);
        break;
    case FIFO:
        // Nobody holds the other end, so an ordinary blocking open for reading or for writing
        // would wait for ever. This is the entry that hang_guard is there for.
        ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
        break;
    case DIRECTORY:
        ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
        // The file makes the directory non-empty, so a plain rmdir cannot clear it away, and it
        // gives the callers bytes to check afterwards.
        write_file(path + "/inside", "kept");
        break;
    }
}

// lstat reports on the link itself, so a link to a regular file gives false where stat would give
// true. A missing path gives false too.
bool is_regular_not_link(const std::string &path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

} // namespace

// Whatever held the name, the result must be a fresh regular file there. A directory is the one
// entry that stops the call, and it must keep its contents.
TEST(CreateNewStream, NeverWritesThroughWhatWasPlanted) {
    struct {
        planted what;
        bool created;
    } cases[] = {
        {NOTHING, true},       {STALE_FILE, true}, {LINK_TO_OUTSIDE, true},
        {DANGLING_LINK, true}, {FIFO, true},       {DIRECTORY, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(int(c.what));
        temp_dir dir;
        const std::string outside = dir.file("outside.txt");
        const std::string path = dir.file("update.tmp");
        write_file(outside, "player's file");
        plant(c.what, path, outside);

        // Declared inside the loop, so each case gets its own full limit and the alarm is
        // cancelled before the next case plants its entry.
        hang_guard guard;
        int os_error = 0;
        FILE *f = platform_create_new_stream(path.c_str(), &os_error);
        EXPECT_EQ(f != nullptr, c.created);
        if (f != nullptr) {
            EXPECT_GE(fputs("new bytes", f), 0);
            EXPECT_EQ(fclose(f), 0);
            // Looked at after fclose, when the buffered bytes have reached the file. Had the link
            // been written through, path would still be a link and the outside file would hold the
            // new bytes.
            EXPECT_TRUE(is_regular_not_link(path));
            EXPECT_EQ(read_file(path), "new bytes");
        } else {
            EXPECT_EQ(os_error, EISDIR);
            EXPECT_EQ(read_file(path + "/inside"), "kept");
        }
        EXPECT_EQ(read_file(outside), "player's file");
        EXPECT_FALSE(file_exists(outside + ".none"));
    }
}

TEST(CreateNewStream, NewFileIsEmptyAndOpensAgain) {
    temp_dir dir;
    const std::string path = dir.file("xx-rw-test.qqq");
    // Old bytes are put there first, so the empty read below shows that the contents were dropped
    // and not merely that a new name was made.
    write_file(path, "left over");
    EXPECT_EQ(platform_create_new_file(path.c_str()), 1);
    EXPECT_EQ(read_file(path), "");
    EXPECT_EQ(platform_create_new_file(path.c_str()), 1);
    // Missing parent directories are not created: the call reports 0.
    EXPECT_EQ(platform_create_new_file(dir.file("no/such/dir/f").c_str()), 0);
}

// Unlike creation, opening follows a link: what counts is the kind of file it leads to. A link to
// a regular file opens, and a dangling one fails just like a missing name.
TEST(OpenRegularStream, RefusesEverythingButARegularFileWithoutBlocking) {
    struct {
        planted what;
        bool opened;
        int error;
    } cases[] = {
        {STALE_FILE, true, 0},          {LINK_TO_OUTSIDE, true, 0}, {NOTHING, false, ENOENT},
        {DANGLING_LINK, false, ENOENT}, {FIFO, false, EINVAL},      {DIRECTORY, false, EISDIR},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(int(c.what));
        temp_dir dir;
        const std::string outside = dir.file("outside.txt");
        const std::string path = dir.file("update_manifest.lst");
        // These are the same bytes that plant writes for STALE_FILE, so one expected text of 5
        // bytes serves both rows that open.
        write_file(outside, "stale");
        plant(c.what, path, outside);

        hang_guard guard;
        int os_error = 0;
        FILE *f = platform_open_regular_stream(path.c_str(), &os_error);
        ASSERT_EQ(f != nullptr, c.opened);
        if (f != nullptr) {
            char text[16] = {};
            // At most 15 bytes are asked for, so the last byte of the zeroed array stays 0 and
            // ends the string for the comparison below.
            EXPECT_EQ(fread(text, 1, sizeof text - 1, f), 5u);
            EXPECT_STREQ(text, "stale");
            fclose(f);
        } else {
            EXPECT_EQ(os_error, c.error);
        }
    }
}

TEST(EntryKind, SeesTheEntryItselfNotALinkTarget) {
    temp_dir dir;
    write_file(dir.file("file"), "x");
    ASSERT_EQ(symlink(dir.file("file").c_str(), dir.file("link").c_str()), 0);
    ASSERT_EQ(mkfifo(dir.file("fifo").c_str(), 0600), 0);
    ASSERT_EQ(mkdir(dir.file("dir").c_str(), 0700), 0);
    // For "file/below" the system's error is ENOTDIR, not ENOENT, because a regular file stands
    // where a directory is needed. Both errors must count as a missing entry.
    struct {
        const char *name;
        platform_entry_kind kind;
    } cases[] = {
        {"file", PLATFORM_ENTRY_REGULAR}, {"link", PLATFORM_ENTRY_LINK},
        {"fifo", PLATFORM_ENTRY_OTHER},   {"dir", PLATFORM_ENTRY_DIRECTORY},
        {"none", PLATFORM_ENTRY_MISSING}, {"file/below", PLATFORM_ENTRY_MISSING},
    };
    for (const auto &c : cases)
        EXPECT_EQ(platform_lstat_kind(dir.file(c.name).c_str()), c.kind) << c.name;
}

TEST(PathHasLink, FindsALinkAnywhereInsideTheBaseButTrustsTheBase) {
    temp_dir dir;
    temp_dir elsewhere;
    ASSERT_EQ(mkdir(dir.file("game").c_str(), 0700), 0);
    write_file(dir.file("game/real/sub/file.bin"), "x");
    ASSERT_EQ(symlink(elsewhere.path.c_str(), dir.file("game/moved").c_str()), 0);
    // This link is the last part of its path, so a check that looked only at the parent
    // directories would miss it.
    ASSERT_EQ(
        symlink(dir.file("game/real/sub/file.bin").c_str(), dir.file("game/real/last").c_str()), 0);
    /* The game directory reached through a link of its own is the player's choice. */
    ASSERT_EQ(symlink(dir.file("game").c_str(), dir.file("game-link").c_str()), 0);
    const std::string base = dir.file("game");
    const std::string linked_base = dir.file("game-link");
    // Parts that do not exist yet count as no link, so a path about to be created passes. A
    // backslash separates parts just as a slash does, and a doubled slash must not hide the part
    // after it. A base that is itself a link gives 0, yet links below it are still found.
    struct {
        const std::string &base;
        const char *relative;
        int has_link;
    } cases[] = {
        {base, "real/sub/file.bin", 0}, {base, "real/new/deeper/file", 0},
        {base, "moved/file.bin", 1},    {base, "moved\\file.bin", 1},
        {base, "real//last", 1},        {linked_base, "real/sub/file.bin", 0},
        {linked_base, "moved/x", 1},
    };
    for (const auto &c : cases)
        EXPECT_EQ(platform_path_has_link(c.base.c_str(), c.relative), c.has_link) << c.relative;
}

TEST(FileMode, OnlyAccessBitsOfARegularFileSeenWithoutFollowingLinks) {
    temp_dir dir;
    write_file(dir.file("setuid"), "x");
    ASSERT_EQ(chmod(dir.file("setuid").c_str(), 04755), 0);
    write_file(dir.file("readonly"), "x");
    ASSERT_EQ(chmod(dir.file("readonly").c_str(), 0444), 0);
    ASSERT_EQ(symlink(dir.file("setuid").c_str(), dir.file("link").c_str()), 0);
    ASSERT_EQ(mkdir(dir.file("dir").c_str(), 0750), 0);
    struct {
        const char *name;
        int found;
        int32_t mode;
    } cases[] = {
        {"setuid", 1, 0755}, {"readonly", 1, 0444}, {"link", 0, 0}, {"dir", 0, 0}, {"none", 0, 0},
    };
    for (const auto &c : cases) {
        // The value is compared only in the rows where a mode is found. For a link, a directory or
        // a missing name just the return value of 0 is checked.
        int32_t mode = -1;
        EXPECT_EQ(platform_get_file_mode(dir.file(c.name).c_str(), &mode), c.found) << c.name;
        if (c.found) {
            EXPECT_EQ(mode, c.mode) << c.name;
        }
    }
    /* Setting never adds the high bits either. */
    EXPECT_EQ(platform_set_file_mode(dir.file("readonly").c_str(), 06777), 1);
    struct stat st;
    ASSERT_EQ(stat(dir.file("readonly").c_str(), &st), 0);
    // The mask 07777 keeps the setuid, setgid and sticky bits in view. The request was 06777, so a
    // result of 0777 shows that 06000 was dropped; masking with 0777 would hide a failure.
    EXPECT_EQ(st.st_mode & 07777, 0777u);
}

TEST(ReplaceFile, SwapsTheEntryInOneStepOrLeavesBothAsTheyWere) {
    temp_dir dir;
    const std::string outside = dir.file("outside.txt");
    write_file(outside, "player's file");

    /* Over a link: the link is replaced, its target untouched. */
    write_file(dir.file("new1"), "one");
    ASSERT_EQ(symlink(outside.c_str(), dir.file("link").c_str()), 0);
    EXPECT_EQ(platform_replace_file(dir.file("new1").c_str(), dir.file("link").c_str()), 1);
    EXPECT_TRUE(is_regular_not_link(dir.file("link")));
    EXPECT_EQ(read_file(dir.file("link")), "one");
    EXPECT_EQ(read_file(outside), "player's file");
    // The source name must be gone: the new file is moved into place, not copied.
    EXPECT_FALSE(file_exists(dir.file("new1")));

    /* Over a read-only old file: replaced, no removal step needed. */
    write_file(dir.file("new2"), "two");
    write_file(dir.file("old"), "old");
    // On POSIX, renaming over a file needs write permission on its directory, not on the file, so
    // mode 0444 is no obstacle.
    ASSERT_EQ(chmod(dir.file("old").c_str(), 0444), 0);
    EXPECT_EQ(platform_replace_file(dir.file("new2").c_str(), dir.file("old").c_str()), 1);
    EXPECT_EQ(read_file(dir.file("old")), "two");

    /* A directory in the way and a missing source both fail and change nothing. */
    write_file(dir.file("new3"), "three");
    write_file(dir.file("dir/inside"), "kept");
    int os_error = 0;
    EXPECT_EQ(platform_replace_file(dir.file("new3").c_str(), dir.file("dir").c_str(), &os_error),
              0);
    EXPECT_NE(os_error, 0);
    EXPECT_EQ(read_file(dir.file("new3")), "three");
    EXPECT_EQ(read_file(dir.file("dir/inside")), "kept");
    // Cleared because the failure above left it non-zero; otherwise an old number could be
    // mistaken for the result of the next call.
    os_error = 0;
    EXPECT_EQ(platform_replace_file(dir.file("gone").c_str(), dir.file("old").c_str(), &os_error),
              0);
    EXPECT_EQ(os_error, ENOENT);
    EXPECT_EQ(read_file(dir.file("old")), "two");
}

TEST(SyncBatch, VouchesOnlyForRegularFilesStillThere) {
    temp_dir dir;
    temp_dir other;
    // The files lie in two subdirectories and a second temporary directory, so one batch has to
    // cope with more than one parent directory.
    write_file(dir.file("a/one.bin"), "1");
    write_file(dir.file("b/two.bin"), "2");
    write_file(other.file("three.bin"), "3");
    ASSERT_EQ(symlink(dir.file("a/one.bin").c_str(), dir.file("link").c_str()), 0);
    ASSERT_EQ(mkfifo(dir.file("fifo").c_str(), 0600), 0);
    struct {
        std::string path;
        int durable;
    } cases[] = {
        {dir.file("a/one.bin"), 1}, {dir.file("b/two.bin"), 1}, {other.file("three.bin"), 1},
        {dir.file("a/one.bin"), 1}, {dir.file("link"), 0},      {dir.file("fifo"), 0},
        {dir.file("gone.bin"), 0},
    };
    hang_guard guard;
    // The batch starts zeroed and is shared by all the rows, so they run in order against the same
    // state. The fourth row adds a/one.bin again and must succeed like the first.
    platform_sync_batch batch = {};
    for (const auto &c : cases) {
        int os_error = 0;
        EXPECT_EQ(platform_sync_batch_add(&batch, c.path.c_str(), &os_error), c.durable) << c.path;
        // An error number must be set exactly when the file is refused, and must stay 0 on
        // success.
        EXPECT_EQ(os_error != 0, c.durable == 0) << c.path;
    }
    /* The single-file forms agree. */
    EXPECT_EQ(platform_sync_file(dir.file("a/one.bin").c_str()), 1);
    EXPECT_EQ(platform_sync_file(dir.file("link").c_str()), 0);
    EXPECT_EQ(platform_sync_file(dir.file("fifo").c_str()), 0);
    EXPECT_EQ(platform_sync_parent_directory(dir.file("a/one.bin").c_str()), 1);
}
