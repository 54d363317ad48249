/*
 * Placing files in a game directory that someone else may have prepared:
 * links planted at the temporary file, inside names and at the final
 * component, set-user-id old files, replacements that fail, and files that
 * cannot be made durable before the manifest would record them. The transfer
 * is scripted (bodies from a map, written into the output file the way the
 * downloader writes it); an optional per-name action runs after the body is
 * written, to break something at that exact moment.
 */
#include "updater/updater.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "support/diag.h"
#include "tests/common/test_util.h"

namespace {

const char HASH_A[] = "0123456789abcdef0123456789abcdef";

struct harness {
    std::map<std::string, std::string> bodies; /* file name -> body */
    std::map<std::string, std::function<void(const char *output_file)>> after_body;
    std::vector<std::string> messages;
    std::vector<std::string> fetched;

    bool said(const std::string &line) const {
        for (const std::string &m : messages) {
            if (m == line)
                return true;
        }
        return false;
    }
};

void on_message(void *user, const char *text) {
    static_cast<harness *>(user)->messages.push_back(text);
}

int32_t scripted_transfer(void *user_data, kvu_file_fetcher *, const char *, int32_t,
                          const char *request_path, const char *output_file) {
    harness *h = static_cast<harness *>(user_data);
    std::string name = std::string(request_path).substr(strlen("/root/"));
    h->fetched.push_back(name);
    auto body = h->bodies.find(name);
    if (body == h->bodies.end())
        return 0;
    FILE *f = fopen(output_file, "wb"); /* as the downloader opens it */
    if (f == nullptr)
        return 0;
    fwrite(body->second.data(), 1, body->second.size(), f);
    fclose(f);
    auto action = h->after_body.find(name);
    if (action != h->after_body.end())
        action->second(output_file);
    return 1;
}

/* A game directory with its updater, the way the launcher sets it up. */
struct game {
    temp_dir dir;
    std::string root = dir.file("game");
    harness h;
    kvu_updater u;
    std::vector<kvu_file_manifest_entry *> records;
    VoidPointerArray list;

    game() {
        EXPECT_EQ(mkdir(root.c_str(), 0700), 0);
        u.callback_user_data = &h;
        u.message_callback = on_message;
        u.fetcher.transfer = scripted_transfer;
        u.fetcher.transfer_user_data = &h;
        u.refuse_directory_links = 0;
        EXPECT_EQ(u.set_destination_path(root.c_str()), 1);
        write_file(file("update_manifest.lst"), "");
        EXPECT_EQ(u.load_manifest(file("update_manifest.lst").c_str()), 1);
    }
    ~game() {
        for (kvu_file_manifest_entry *r : records)
            kvu_free_manifest_entry(r);
    }
    std::string file(const std::string &name) const { return root + "/" + name; }
    void serve(const std::string &name, const std::string &body) {
        h.bodies[name] = body;
        records.push_back(kvu_new_manifest_entry(name.c_str(), HASH_A, int32_t(body.size())));
        list.push(records.back());
    }
    int32_t run() {
        u.set_temp_download_file(file("tmp/update.tmp").c_str());
        return u.update_files("127.0.0.1", "/root", &list);
    }
    std::string saved_manifest() const { return read_file(file("update_manifest.lst")); }
};

bool is_regular_not_link(const std::string &path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

struct quiet_diagnostics {
    int32_t saved = diag_mask;
    quiet_diagnostics() { diag_set_mask(~0); }
    ~quiet_diagnostics() { diag_set_mask(saved); }
};

} // namespace

TEST(FilePlacement, PlantedTemporaryFileLinkNeverReceivesBytes) {
    quiet_diagnostics quiet;
    game g;
    const std::string outside = g.dir.file("outside.txt");
    write_file(outside, "player's file");
    ASSERT_EQ(mkdir(g.file("tmp").c_str(), 0700), 0);
    ASSERT_EQ(symlink(outside.c_str(), g.file("tmp/update.tmp").c_str()), 0);
    g.serve("a.bin", "server bytes");
    {
        /* Set-up alone (the launcher's first step) must not empty the target either. */
        kvu_updater probe_only;
        EXPECT_EQ(probe_only.set_temp_download_file(g.file("tmp/update.tmp").c_str()), 1);
    }
    EXPECT_EQ(read_file(outside), "player's file");
    ASSERT_EQ(symlink(outside.c_str(), g.file("tmp/update.tmp").c_str()), 0);

    EXPECT_EQ(g.run(), update_ok);
    EXPECT_EQ(read_file(outside), "player's file");
    EXPECT_EQ(read_file(g.file("a.bin")), "server bytes");
}

TEST(FilePlacement, TemporaryFileIsGoneAfterTheRun) {
    quiet_diagnostics quiet;
    std::string temp;
    {
        game g;
        g.serve("a.bin", "one");
        g.serve("failing.bin", "two");
        g.h.bodies.erase("failing.bin");
        EXPECT_EQ(g.run(), update_ok);
        temp = g.file("tmp/update.tmp");
    }
    EXPECT_FALSE(file_exists(temp));
}

TEST(FilePlacement, DirectoryLinksInNamesFollowedOnlyWithoutAdministratorRights) {
    quiet_diagnostics quiet;
    for (int admin = 0; admin <= 1; admin++) {
        SCOPED_TRACE(admin);
        game g;
        temp_dir elsewhere;
        const std::string outside = g.dir.file("outside.txt");
        write_file(outside, "player's file");
        ASSERT_EQ(symlink(elsewhere.path.c_str(), g.file("moved").c_str()), 0);
        ASSERT_EQ(mkdir(g.file("data").c_str(), 0700), 0);
        ASSERT_EQ(symlink(outside.c_str(), g.file("data/last.bin").c_str()), 0);
        g.u.refuse_directory_links = admin;
        g.serve("moved/level.pak", "level");
        g.serve("data/last.bin", "last");
        g.serve("data/plain.bin", "plain");
        EXPECT_EQ(g.run(), update_ok);

        /* A moved folder is the player's choice in an ordinary run; never when elevated. */
        EXPECT_EQ(file_exists(elsewhere.file("level.pak")), admin == 0);
        EXPECT_EQ(g.h.said("Unable to update file 'moved/level.pak' - cannot create directory."),
                  admin == 1);
        /* The last component is never followed: the link goes, or the record is refused. */
        EXPECT_EQ(read_file(outside), "player's file");
        EXPECT_EQ(is_regular_not_link(g.file("data/last.bin")), admin == 0);
        EXPECT_EQ(read_file(g.file("data/plain.bin")), "plain");
        EXPECT_EQ(g.u.stats.successfully_saved_file_count, admin == 0 ? 3 : 1);
        EXPECT_EQ(g.u.stats.failed_save_file_count, admin == 0 ? 0 : 2);
        /* Refused records are never fetched. */
        EXPECT_EQ(g.h.fetched.size(), admin == 0 ? 3u : 1u);
    }
}

TEST(FilePlacement, ReplacedFileTakesOnlyTheAccessBitsOfARegularOldFile) {
    quiet_diagnostics quiet;
    game g;
    write_file(g.file("setuid.bin"), "old");
    ASSERT_EQ(chmod(g.file("setuid.bin").c_str(), 04755), 0);
    write_file(g.file("runnable.bin"), "old");
    ASSERT_EQ(chmod(g.file("runnable.bin").c_str(), 0751), 0);
    const std::string outside = g.dir.file("outside-tool");
    write_file(outside, "tool");
    ASSERT_EQ(chmod(outside.c_str(), 04711), 0);
    ASSERT_EQ(symlink(outside.c_str(), g.file("linked.bin").c_str()), 0);
    g.serve("setuid.bin", "new");
    g.serve("runnable.bin", "new");
    g.serve("linked.bin", "new");
    EXPECT_EQ(g.run(), update_ok);

    struct stat st;
    ASSERT_EQ(lstat(g.file("setuid.bin").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    ASSERT_EQ(lstat(g.file("runnable.bin").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0751u);
    ASSERT_EQ(lstat(g.file("linked.bin").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07000, 0u); /* nothing borrowed from the link's target */
    ASSERT_EQ(stat(outside.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 04711u);
    EXPECT_EQ(read_file(outside), "tool");
}

TEST(FilePlacement, FailedReplaceKeepsTheOldVersionAndLaterDownloadsWork) {
    quiet_diagnostics quiet;
    /* Root renames inside a read-only folder, so that fault needs an ordinary user. */
    const bool can_lock = geteuid() != 0;
    game g;
    write_file(g.file("vanish.bin"), "old vanish");
    write_file(g.file("locked/readonly.bin"), "old readonly");
    ASSERT_EQ(chmod(g.file("locked/readonly.bin").c_str(), 0444), 0);
    g.serve("vanish.bin", "new vanish");
    if (can_lock)
        g.serve("locked/readonly.bin", "new readonly");
    g.serve("after.bin", "after");
    /* The temporary file disappears before the rename ... */
    g.h.after_body["vanish.bin"] = [](const char *temp) { unlink(temp); };
    /* ... and the folder of a read-only file refuses any change. */
    std::string locked = g.file("locked");
    g.h.after_body["locked/readonly.bin"] = [locked](const char *) { chmod(locked.c_str(), 0500); };
    EXPECT_EQ(g.run(), update_ok);
    chmod(locked.c_str(), 0700);

    EXPECT_EQ(read_file(g.file("vanish.bin")), "old vanish");
    EXPECT_EQ(read_file(g.file("locked/readonly.bin")), "old readonly");
    EXPECT_TRUE(g.h.said("Unable to update file 'vanish.bin' - cannot write new version."));
    EXPECT_EQ(g.h.said("Unable to update file 'locked/readonly.bin' - cannot write new version."),
              can_lock);
    /* The read-only mode meant for the replacement never sticks to the temporary file. */
    EXPECT_EQ(read_file(g.file("after.bin")), "after");
    EXPECT_EQ(g.u.stats.successfully_saved_file_count, 1);
    EXPECT_EQ(g.u.stats.failed_save_file_count, can_lock ? 2 : 1);
    /* Only what was placed is recorded. */
    std::string manifest = g.saved_manifest();
    EXPECT_NE(manifest.find(" after.bin\n"), std::string::npos);
    EXPECT_EQ(manifest.find("vanish.bin"), std::string::npos);
    EXPECT_EQ(manifest.find("readonly.bin"), std::string::npos);
}

TEST(FilePlacement, ManifestNeverRecordsAFileThatCannotBeMadeDurable) {
    quiet_diagnostics quiet;
    game g;
    g.serve("kept.bin", "kept");
    g.serve("swapped.bin", "swapped");
    g.serve("last.bin", "last");
    /* After swapped.bin is placed (before the durability pass), someone puts a FIFO there. */
    std::string swapped = g.file("swapped.bin");
    g.h.after_body["last.bin"] = [swapped](const char *) {
        unlink(swapped.c_str());
        mkfifo(swapped.c_str(), 0600);
    };
    alarm(20); /* a pass that opened the FIFO for writing would block */
    EXPECT_EQ(g.run(), update_ok);
    alarm(0);

    std::string manifest = g.saved_manifest();
    EXPECT_NE(manifest.find(" kept.bin\n"), std::string::npos);
    EXPECT_NE(manifest.find(" last.bin\n"), std::string::npos);
    EXPECT_EQ(manifest.find("swapped.bin"), std::string::npos) << manifest;
    EXPECT_EQ(g.u.manifest.find("swapped.bin"), nullptr);
    EXPECT_EQ(g.u.stats.successfully_saved_file_count, 2);
    EXPECT_EQ(g.u.stats.failed_save_file_count, 1);
    EXPECT_EQ(g.u.stats.saved_bytes, 4 + 4);
}
