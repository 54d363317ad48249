/*
 * The by-hash objects vellmora-publish (the built program) lays out beside
 * the list: every listed file, its block index and the compressed list
 * again under their SHA-256 (computed here, not by the tool), hard links to
 * the served files; objects that keep their bytes while a new version
 * replaces the files by name; what --prune leaves with --keep; links
 * planted at by-hash or at an object's names, never followed; and what
 * --verify says of damaged objects, which publishing again repairs.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "tests/common/shell_command.h"
#include "tests/common/test_util.h"
#include "transfer/block_index.h"

namespace {

const std::string tool = std::string(VELLMORA_BINARY_DIR) + "/bin/vellmora-publish";
const std::string INDEX = KVU_BLOCK_INDEX_SUFFIX;

shell_result publish(const std::string &arguments) {
    return run_shell(shell_quoted(tool) + " " + arguments);
}

size_t count(const std::string &text, const std::string &part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        n++;
    return n;
}

struct lstat_result {
    bool exists;
    bool regular;
    ino_t inode;
};
lstat_result lstat_of(const std::string &path) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0)
        return lstat_result{false, false, 0};
    return lstat_result{true, S_ISREG(st.st_mode), st.st_ino};
}

/* A game build, its served document root and the tool's commands on them. */
struct served_build {
    temp_dir dir;
    std::string src() const { return dir.file("build"); }
    std::string doc() const { return dir.file("docroot"); }
    std::string served(const std::string &name) const { return doc() + "/vellmora/" + name; }
    std::string objects() const { return served("by-hash"); }
    std::string object(const std::string &bytes) const {
        return objects() + "/" + sha256_hex(bytes);
    }
    std::string list() const { return read_file(served("update_list.gz")); }
    void add(const std::string &name, const std::string &bytes) {
        write_file(src() + "/" + name, bytes);
    }
    void drop(const std::string &name) { ASSERT_EQ(unlink((src() + "/" + name).c_str()), 0); }
    shell_result publish_it(const std::string &options = "") const {
        return publish(options + " " + shell_quoted(src()) + " " + shell_quoted(doc()));
    }
    shell_result verify() const { return publish("--verify " + shell_quoted(doc())); }
    /* The names in by-hash. */
    std::set<std::string> object_names() const {
        std::set<std::string> names;
        for (const auto &entry : std::filesystem::directory_iterator(objects()))
            names.insert(entry.path().filename().string());
        return names;
    }
};

TEST(PublishByHash, EveryFileItsIndexAndTheListAreServedByDigestAndKeepTheirBytes) {
    served_build g;
    std::string big = random_bytes(KVU_BLOCK_INDEX_MIN_FILE_SIZE + 70000, 7);
    g.add("game.exe", "exe v1");
    g.add("data/a.pak", "same bytes");
    g.add("data/copy-of-a.pak", "same bytes");
    g.add("data/big.pak", big);
    g.add("data/by-hash/x.txt", "a by-hash folder deeper down is an ordinary name");
    shell_result r = g.publish_it();
    ASSERT_EQ(r.status, 0) << r.output;

    std::string first_list = g.list();
    for (const std::string &bytes :
         {std::string("exe v1"), std::string("same bytes"), big,
          std::string("a by-hash folder deeper down is an ordinary name"), first_list})
        EXPECT_EQ(read_file(g.object(bytes)), bytes) << g.object(bytes);
    /* Hard links: the served file itself, no second copy of the bytes. */
    EXPECT_EQ(lstat_of(g.object("exe v1")).inode, lstat_of(g.served("game.exe")).inode);
    EXPECT_EQ(lstat_of(g.object(big)).inode, lstat_of(g.served("data/big.pak")).inode);
    EXPECT_EQ(read_file(g.object(big) + INDEX), read_file(g.served("data/big.pak" + INDEX)));
    /* One object per distinct content, the index and the list; nothing else. */
    EXPECT_EQ(g.object_names(),
              (std::set<std::string>{sha256_hex("exe v1"), sha256_hex("same bytes"),
                                     sha256_hex(big), sha256_hex(big) + INDEX,
                                     sha256_hex("a by-hash folder deeper down is an ordinary name"),
                                     sha256_hex(first_list)}));
    r = g.verify();
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(count(r.output, "WARNING"), 0u) << r.output;

    /* A new version replaces files by name: a player still holding the
     * first list gets the bytes it names from their objects. */
    std::string big2 = big;
    big2[100000] ^= 1;
    g.add("game.exe", "exe v2");
    g.add("data/big.pak", big2);
    r = g.publish_it();
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("By-hash objects: 4 new (4 hard links, 0 copies)"), std::string::npos)
        << r.output; /* two files, an index, the list */
    EXPECT_EQ(read_file(g.served("game.exe")), "exe v2");
    for (const std::string &bytes :
         {std::string("exe v1"), std::string("exe v2"), big, big2, first_list, g.list()})
        EXPECT_EQ(read_file(g.object(bytes)), bytes);
    EXPECT_NE(read_file(g.object(big) + INDEX), read_file(g.object(big2) + INDEX));
    EXPECT_EQ(read_file(g.object(big2) + INDEX), read_file(g.served("data/big.pak" + INDEX)));
    r = g.verify();
    EXPECT_EQ(r.status, 0) << r.output;

    /* Published again unchanged: no object made, none looked at wrongly. */
    r = g.publish_it();
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(r.output.find("By-hash objects"), std::string::npos) << r.output;
}

/* A kept file's object is skipped only when its digest is the one the
 * state recorded: bytes changed by hand on both sides at once are kept, not
 * copied, and still get their object. */
TEST(PublishByHash, AFileKeptWithNewBytesGetsItsObject) {
    served_build g;
    g.add("a.pak", "a v1");
    g.add("b.pak", "b v1");
    ASSERT_EQ(g.publish_it().status, 0);
    g.add("a.pak", "a v2"); /* copied: its served identity is not yet recorded */
    ASSERT_EQ(g.publish_it().status, 0);
    /* The file the run before copied is hashed again and found as recorded. */
    shell_result r = g.publish_it();
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("0 copied (0 bytes), 2 kept"), std::string::npos) << r.output;
    EXPECT_EQ(r.output.find("By-hash objects"), std::string::npos) << r.output;

    g.add("b.pak", "b v2 by hand");
    write_file(g.served("b.pak"), "b v2 by hand");
    write_file(g.served("a.pak") + ".tmp", "a v2");
    ASSERT_EQ(rename((g.served("a.pak") + ".tmp").c_str(), g.served("a.pak").c_str()), 0);
    r = g.publish_it();
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("0 copied (0 bytes), 2 kept"), std::string::npos) << r.output;
    EXPECT_EQ(read_file(g.object("b v2 by hand")), "b v2 by hand");
    EXPECT_EQ(read_file(g.object("a v2")), "a v2");
    r = g.verify();
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(count(r.output, "WARNING"), 0u) << r.output;
}

TEST(PublishByHash, PruneKeepsTheObjectsOfTheLastKeptListsOnly) {
    served_build g;
    g.add("game.exe", "v1");
    g.add("data/old.pak", "only in v1");
    g.add("data/same.pak", "in every version");
    ASSERT_EQ(g.publish_it().status, 0);
    std::string list1 = g.list();
    /* Names the tool does not make stay; a stale temporary of its own goes. */
    write_file(g.objects() + "/README", "the publisher's own note");
    std::string stale = g.object("an interrupted run") + ".publish-tmp";
    write_file(stale, "stale");

    g.add("game.exe", "v2");
    g.drop("data/old.pak");
    shell_result r = g.publish_it("--keep 3 --prune");
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_FALSE(file_exists(g.served("data/old.pak"))); /* by name: pruned */
    for (const std::string &bytes : {std::string("v1"), std::string("only in v1"), list1})
        EXPECT_EQ(read_file(g.object(bytes)), bytes) << "the first list's objects stay";
    EXPECT_FALSE(lstat_of(stale).exists);
    EXPECT_TRUE(file_exists(g.objects() + "/README"));
    EXPECT_EQ(g.verify().status, 0);

    /* An entry prune cannot remove: published, status 3, the rest pruned. */
    std::string planted = g.object("a planted directory");
    ASSERT_EQ(mkdir(planted.c_str(), 0755), 0);
    g.add("game.exe", "v3");
    r = g.publish_it("--keep 1 --prune");
    EXPECT_EQ(r.status, 3) << r.output;
    EXPECT_NE(r.output.find("it is a directory"), std::string::npos) << r.output;
    EXPECT_EQ(
        g.object_names(),
        (std::set<std::string>{sha256_hex("v3"), sha256_hex("in every version"),
                               sha256_hex(g.list()), sha256_hex("a planted directory"), "README"}));
    r = g.verify();
    EXPECT_EQ(r.status, 0) << r.output;

    /* Two versions with --keep 1: exactly the newest's objects. */
    ASSERT_EQ(rmdir(planted.c_str()), 0);
    g.add("game.exe", "v4");
    r = g.publish_it("--keep 1 --prune");
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(g.object_names(),
              (std::set<std::string>{sha256_hex("v4"), sha256_hex("in every version"),
                                     sha256_hex(g.list()), "README"}));
}

TEST(PublishByHash, AHistoryOthersCouldWriteIsNotTrusted) {
    served_build g;
    g.add("game.exe", "v1");
    ASSERT_EQ(g.publish_it().status, 0);
    std::string list1 = g.list();
    std::string history = g.served("update_list.gz.publish-history");
    ASSERT_TRUE(lstat_of(history).regular);
    /* Writable by the group: it could name lists that never were. */
    ASSERT_EQ(chmod(history.c_str(), 0664), 0);
    g.add("game.exe", "v2");
    shell_result r = g.publish_it("--prune");
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("ignoring the history file"), std::string::npos) << r.output;
    /* The list it replaced is remembered all the same: a player may hold it. */
    EXPECT_EQ(read_file(g.object("v1")), "v1");
    EXPECT_EQ(read_file(g.object(list1)), list1);
    struct stat st;
    ASSERT_EQ(stat(history.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    r = g.publish_it("--prune");
    EXPECT_EQ(r.output.find("ignoring the history file"), std::string::npos) << r.output;
}

TEST(PublishByHash, LinksPlantedAtByHashOrAtAnObjectAreNeverFollowed) {
    {
        SCOPED_TRACE("by-hash itself a link to a folder elsewhere");
        served_build g;
        g.add("game.exe", "exe");
        ASSERT_EQ(g.publish_it().status, 0);
        std::string elsewhere = g.dir.file("elsewhere");
        ASSERT_EQ(rename(g.objects().c_str(), elsewhere.c_str()), 0);
        ASSERT_EQ(symlink(elsewhere.c_str(), g.objects().c_str()), 0);
        std::set<std::string> before;
        for (const auto &entry : std::filesystem::directory_iterator(elsewhere))
            before.insert(entry.path().filename().string());
        std::string list = g.list();
        g.add("game.exe", "exe v2");
        shell_result r = g.publish_it("--prune");
        EXPECT_EQ(r.status, 1) << r.output;
        EXPECT_NE(r.output.find("is a link where a directory should be"), std::string::npos)
            << r.output;
        EXPECT_EQ(read_file(g.served("game.exe")), "exe"); /* nothing written */
        EXPECT_EQ(g.list(), list);
        std::set<std::string> after;
        for (const auto &entry : std::filesystem::directory_iterator(elsewhere))
            after.insert(entry.path().filename().string());
        EXPECT_EQ(after, before);
        r = g.verify();
        EXPECT_EQ(r.status, 1) << r.output;
        EXPECT_NE(r.output.find("by-hash' is not a directory"), std::string::npos) << r.output;
    }
    {
        SCOPED_TRACE("links at an object of a kept file and at a new object's temporary");
        served_build g;
        g.add("game.exe", "exe");
        g.add("data/a.pak", "aaaa");
        ASSERT_EQ(g.publish_it().status, 0);
        std::string outside = g.dir.file("outside.txt");
        write_file(outside, "must stay");
        ASSERT_EQ(unlink(g.object("aaaa").c_str()), 0);
        ASSERT_EQ(symlink(outside.c_str(), g.object("aaaa").c_str()), 0);
        g.add("game.exe", "exe v2");
        std::string temporary = g.object("exe v2") + ".publish-tmp";
        ASSERT_EQ(symlink(outside.c_str(), temporary.c_str()), 0);
        shell_result r = g.publish_it();
        ASSERT_EQ(r.status, 0) << r.output;
        EXPECT_EQ(read_file(outside), "must stay");
        for (const std::string &bytes : {std::string("aaaa"), std::string("exe v2")}) {
            EXPECT_TRUE(lstat_of(g.object(bytes)).regular) << bytes;
            EXPECT_EQ(read_file(g.object(bytes)), bytes);
        }
        EXPECT_FALSE(lstat_of(temporary).exists);
        EXPECT_EQ(g.verify().status, 0);
    }
    {
        SCOPED_TRACE("a directory at a new object's name");
        served_build g;
        g.add("game.exe", "exe");
        ASSERT_EQ(g.publish_it().status, 0);
        std::string list = g.list();
        std::string state = read_file(g.served("update_list.gz.publish-state"));
        g.add("data/b.pak", "bbbb");
        write_file(g.object("bbbb") + "/inside", "a directory, not an object");
        shell_result r = g.publish_it();
        EXPECT_EQ(r.status, 1) << r.output;
        EXPECT_EQ(g.list(), list); /* the previous list stays in place */
        /* and the state that goes with it; the new one, begun, is dropped */
        EXPECT_EQ(read_file(g.served("update_list.gz.publish-state")), state);
        EXPECT_FALSE(lstat_of(g.served("update_list.gz.publish-state.publish-tmp")).exists);
        EXPECT_EQ(read_file(g.object("bbbb") + "/inside"), "a directory, not an object");
    }
}

TEST(PublishByHash, VerifyFindsDamagedObjectsAndPublishingAgainRepairsThem) {
    served_build g;
    std::string big = random_bytes(KVU_BLOCK_INDEX_MIN_FILE_SIZE + 1000, 11);
    g.add("game.exe", "exe");
    g.add("data/a.pak", "aaaa");
    g.add("data/big.pak", big);
    ASSERT_EQ(g.publish_it().status, 0);
    ASSERT_EQ(g.verify().status, 0);
    /* Each damage replaces an entry (never writes into one: objects are
     * hard links of the served files). */
    auto replace = [](const std::string &path, const std::string &bytes) {
        ASSERT_EQ(unlink(path.c_str()), 0);
        write_file(path, bytes);
    };
    struct damage {
        const char *what;
        std::function<void()> apply;
        std::string expected; /* in a line of --verify */
        int status;
    };
    std::string list = g.list();
    const damage damages[] = {
        {"object missing", [&] { ASSERT_EQ(unlink(g.object("aaaa").c_str()), 0); },
         "FAULT the by-hash object of 'data/a.pak'", 1},
        {"object of the same size, other bytes", [&] { replace(g.object("aaaa"), "aaab"); },
         "SHA-256 " + sha256_hex("aaab") + ", listed as " + sha256_hex("aaaa"), 1},
        {"object a link to its served file",
         [&] {
             ASSERT_EQ(unlink(g.object("aaaa").c_str()), 0);
             ASSERT_EQ(symlink(g.served("data/a.pak").c_str(), g.object("aaaa").c_str()), 0);
         },
         "not a regular file", 1},
        {"the list's object missing", [&] { ASSERT_EQ(unlink(g.object(list).c_str()), 0); },
         "FAULT the list's by-hash object", 1},
        {"an index object with other bytes", [&] { replace(g.object(big) + INDEX, "junk"); },
         "WARNING the block index object of 'data/big.pak'", 0},
        {"no by-hash at all",
         [&] { ASSERT_EQ(run_shell("rm -r " + shell_quoted(g.objects())).status, 0); },
         "publish again to lay out the by-hash objects", 1},
    };
    for (const damage &d : damages) {
        SCOPED_TRACE(d.what);
        d.apply();
        shell_result r = g.verify();
        EXPECT_EQ(r.status, d.status) << r.output;
        EXPECT_NE(r.output.find(d.expected), std::string::npos) << r.output;
        r = g.publish_it();
        ASSERT_EQ(r.status, 0) << r.output;
        r = g.verify();
        EXPECT_EQ(r.status, 0) << r.output;
        EXPECT_EQ(count(r.output, "WARNING"), 0u) << r.output;
    }
}

} // namespace
