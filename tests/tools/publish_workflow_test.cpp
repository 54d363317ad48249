/*
 * The publisher's workflow around vellmora-publish: publishing again into a
 * served tree (what is kept, copied, reported and pruned), planted links and
 * FIFOs in the document root, --verify against a tree changed behind the
 * tool's back, the progress line, and the packages cpack makes. The tool
 * runs as the built program; digests are checked with sha256sum and the
 * signature keys come from the tool's own --generate-key, checked by openssl
 * in publish_test.cpp.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "tests/common/shell_command.h"
#include "tests/common/test_util.h"
#include "tests/tools/publish_tool.h"
#include "tools/progress_line.h"

namespace {

shell_result publish(const std::string &arguments) {
    return run_publish_tool(arguments, 60);
}

size_t count(const std::string &text, const std::string &part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        n++;
    return n;
}

/* Every entry below dir with its bytes (a link shows as its target), sorted. */
std::vector<std::string> tree(const std::string &dir) {
    std::string listing = run_shell("cd " + shell_quoted(dir) +
                                    " && find . -mindepth 1 | LC_ALL=C sort | while read -r f; do"
                                    " if [ -f \"$f\" ] && [ ! -L \"$f\" ]; then"
                                    " echo \"$f $(sha256sum < \"$f\")\";"
                                    " else echo \"$f $(readlink \"$f\")\"; fi; done")
                              .output;
    std::vector<std::string> out;
    size_t start = 0, end;
    while ((end = listing.find('\n', start)) != std::string::npos) {
        out.push_back(listing.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

struct stat_of {
    ino_t inode;
    struct timespec modified;
};

stat_of stat_file(const std::string &path) {
    struct stat st;
    EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
    return stat_of{st.st_ino, st.st_mtim};
}

/* A game build, its served document root and the tool's commands on them. */
struct served_build {
    temp_dir dir;
    std::string src() const { return dir.file("build"); }
    std::string doc() const { return dir.file("docroot"); }
    std::string served(const std::string &name) const { return doc() + "/vellmora/" + name; }
    void add(const std::string &name, const std::string &bytes) {
        write_file(src() + "/" + name, bytes);
    }
    shell_result publish_it(const std::string &options = "") const {
        return publish(options + " " + shell_quoted(src()) + " " + shell_quoted(doc()));
    }
    shell_result verify(const std::string &options = "") const {
        return publish(options + " --verify " + shell_quoted(doc()));
    }
};

TEST(PublishAgain, CopiesOnlyChangedFilesAndKeepsTheRestInPlace) {
    served_build g;
    g.add("game.exe", std::string(5000, 'g'));
    g.add("data/a.pak", "aaaa");
    g.add("data/b.pak", "bbbb");
    g.add("data/same-size.pak", "1234");
    shell_result r = g.publish_it();
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("4 copied"), std::string::npos) << r.output;

    stat_of before_a = stat_file(g.served("data/a.pak"));
    stat_of before_exe = stat_file(g.served("game.exe"));
    g.add("data/b.pak", "BBBBBB");
    /* Same size, other bytes: a size check alone would keep the old copy. */
    g.add("data/same-size.pak", "4321");
    r = g.publish_it();
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("2 copied (10 bytes), 2 kept"), std::string::npos) << r.output;
    EXPECT_EQ(read_file(g.served("data/b.pak")), "BBBBBB");
    EXPECT_EQ(read_file(g.served("data/same-size.pak")), "4321");
    /* Kept files are the same inodes with the same times: never rewritten. */
    stat_of after_a = stat_file(g.served("data/a.pak"));
    stat_of after_exe = stat_file(g.served("game.exe"));
    EXPECT_EQ(after_a.inode, before_a.inode);
    EXPECT_EQ(after_a.modified.tv_nsec, before_a.modified.tv_nsec);
    EXPECT_EQ(after_exe.inode, before_exe.inode);

    /* A served file changed behind the tool's back is checked, found, copied again. */
    write_file(g.served("data/a.pak"), "zzzz");
    r = g.publish_it();
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("1 copied (4 bytes), 3 kept"), std::string::npos) << r.output;
    EXPECT_EQ(read_file(g.served("data/a.pak")), "aaaa");
    EXPECT_EQ(g.verify().status, 0);
}

TEST(PublishAgain, ReportsFilesNoLongerListedAndLeavesThemWithoutPrune) {
    served_build g;
    g.add("game.exe", "exe");
    g.add("old/only.pak", "gone next time");
    g.add("maps/keep.map", "kept");
    g.add("maps/drop.map", "dropped");
    ASSERT_EQ(g.publish_it().status, 0);

    ASSERT_EQ(run_shell("rm -r " + shell_quoted(g.src() + "/old") + " " +
                        shell_quoted(g.src() + "/maps/drop.map"))
                  .status,
              0);
    shell_result r = g.publish_it();
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("2 no longer listed (left in place"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("No longer listed: maps/drop.map\n"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("No longer listed: old/only.pak\n"), std::string::npos) << r.output;
    EXPECT_TRUE(file_exists(g.served("old/only.pak")));

    /* Published again unchanged: nothing is no longer listed, nothing copied. */
    r = g.publish_it();
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("0 copied (0 bytes), 2 kept"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find(", 0 no longer listed;"), std::string::npos) << r.output;
}

/* What the previous list named is what the list served names: the state
 * file stands in for reading it only while that list is the one written
 * with the state. */
TEST(PublishAgain, NoLongerListedIsWhatTheServedListNamedWhateverTheStateSays) {
    struct previous {
        const char *what;
        void (*change)(const served_build &g);
        const char *reported; /* the one name no longer listed */
    };
    const previous cases[] = {
        {"state and list written together", [](const served_build &) {}, "maps/drop.map"},
        {"state file removed",
         [](const served_build &g) { remove(g.served("update_list.gz.publish-state").c_str()); },
         "maps/drop.map"},
        {"list replaced by another one",
         [](const served_build &g) {
             std::string hash(64, 'a');
             std::string text = hash + " 3 game.exe\n" + hash + " 4 maps/keep.map\n" + hash +
                                " 7 other/foreign.pak\n";
             write_file(g.dir.file("list.txt"), text);
             ASSERT_EQ(run_shell("gzip -n -c " + shell_quoted(g.dir.file("list.txt")) + " > " +
                                 shell_quoted(g.served("update_list.gz")))
                           .status,
                       0);
         },
         "other/foreign.pak"},
    };
    for (const previous &c : cases) {
        SCOPED_TRACE(c.what);
        served_build g;
        g.add("game.exe", "exe");
        g.add("maps/keep.map", "kept");
        g.add("maps/drop.map", "dropped");
        ASSERT_EQ(g.publish_it().status, 0);
        ASSERT_EQ(g.publish_it().status, 0); /* the state now records both sides */
        c.change(g);
        remove((g.src() + "/maps/drop.map").c_str());
        shell_result r = g.publish_it();
        ASSERT_EQ(r.status, 0) << r.output;
        EXPECT_NE(r.output.find(", 1 no longer listed"), std::string::npos) << r.output;
        EXPECT_NE(r.output.find(std::string("No longer listed: ") + c.reported + "\n"),
                  std::string::npos)
            << r.output;
    }
}

TEST(PublishAgain, PruneRemovesUnlistedFilesAfterTheListAndNeverTheListsOwn) {
    served_build g;
    temp_dir keys;
    ASSERT_EQ(publish("--generate-key " + shell_quoted(keys.file("private.pem")) + " " +
                      shell_quoted(keys.file("public.pem")))
                  .status,
              0);
    g.add("game.exe", "exe");
    g.add("old/only.pak", "gone next time");
    g.add("maps/keep.map", "kept");
    g.add("maps/drop.map", "dropped");
    ASSERT_EQ(publish("--generate-key " + shell_quoted(keys.file("signing.pem")) + " " +
                      shell_quoted(keys.file("signing.pub")))
                  .status,
              0);
    ASSERT_EQ(publish("--certify " + shell_quoted(keys.file("private.pem")) + " " +
                      shell_quoted(keys.file("signing.pub")) + " " +
                      shell_quoted(keys.file("signing.cert")))
                  .status,
              0);
    std::string sign = "--sign " + shell_quoted(keys.file("signing.pem")) + " --cert " +
                       shell_quoted(keys.file("signing.cert"));
    ASSERT_EQ(g.publish_it(sign).status, 0);
    write_file(g.doc() + "/vellmora/index.html", "hand-made");

    ASSERT_EQ(run_shell("rm -r " + shell_quoted(g.src() + "/old") + " " +
                        shell_quoted(g.src() + "/maps/drop.map"))
                  .status,
              0);
    shell_result r = g.publish_it(sign + " --prune");
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("2 no longer listed (pruned)"), std::string::npos) << r.output;
    EXPECT_FALSE(file_exists(g.served("old/only.pak")));
    EXPECT_FALSE(file_exists(g.served("old"))); /* left empty: removed */
    EXPECT_FALSE(file_exists(g.served("maps/drop.map")));
    EXPECT_EQ(read_file(g.served("maps/keep.map")), "kept");
    EXPECT_EQ(read_file(g.served("index.html")), "hand-made");
    EXPECT_TRUE(file_exists(g.served("update_list.gz")));
    EXPECT_TRUE(file_exists(g.served("update_list.gz.cert")));
    EXPECT_TRUE(file_exists(g.served("update_list.gz.statement")));
    r = g.verify("--root-key " + shell_quoted(keys.file("public.pem")));
    EXPECT_EQ(r.status, 0) << r.output;
}

TEST(PublishAgain, PlantedLinksAndFifosInTheDocumentRootAreNeverWrittenThrough) {
    if (publish_tool_is_windows())
        GTEST_SKIP() << "wine shows the Windows tool a POSIX link as the file it points to and "
                        "a FIFO as a file; reparse points are tested in tests/platform";
    served_build g;
    g.add("game.exe", "new game");
    g.add("data/a.pak", "new a");
    g.add("data/fifo.pak", "new fifo");
    std::string outside = g.dir.file("outside.txt");
    write_file(outside, "must stay");
    write_file(g.served("placeholder"), "");
    ASSERT_EQ(mkdir(g.served("data").c_str(), 0755), 0);
    /* A link at a target, a link at a target's temporary name, a FIFO at a target. */
    ASSERT_EQ(symlink(outside.c_str(), g.served("game.exe").c_str()), 0);
    ASSERT_EQ(symlink(outside.c_str(), g.served("data/a.pak.publish-tmp").c_str()), 0);
    ASSERT_EQ(mkfifo(g.served("data/fifo.pak").c_str(), 0644), 0);

    shell_result r = g.publish_it();
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(read_file(outside), "must stay");
    for (const char *name : {"game.exe", "data/a.pak", "data/fifo.pak"}) {
        struct stat st;
        ASSERT_EQ(lstat(g.served(name).c_str(), &st), 0) << name;
        EXPECT_TRUE(S_ISREG(st.st_mode)) << name;
    }
    EXPECT_EQ(read_file(g.served("game.exe")), "new game");
    EXPECT_EQ(read_file(g.served("data/a.pak")), "new a");
    EXPECT_FALSE(file_exists(g.served("data/a.pak.publish-tmp")));
    EXPECT_EQ(g.verify().status, 0);
}

/* The signed files' temporaries, like every other: a link planted at one is
 * replaced, never written through, and a FIFO there never blocks the tool. */
TEST(PublishAgain, SignedFilesTemporariesAreNeverWrittenThrough) {
    if (publish_tool_is_windows())
        GTEST_SKIP() << "wine shows the Windows tool a POSIX link as the file it points to and "
                        "a FIFO as a file; reparse points are tested in tests/platform";
    served_build g;
    temp_dir keys;
    for (const char *pair : {"root", "signing"})
        ASSERT_EQ(publish("--generate-key " + shell_quoted(keys.file(std::string(pair) + ".pem")) +
                          " " + shell_quoted(keys.file(std::string(pair) + ".pub")))
                      .status,
                  0);
    const std::string cert = keys.file("signing.cert");
    const std::string outside = g.dir.file("outside.txt");
    write_file(outside, "must stay");
    /* --certify writes its certificate through the same kind of temporary. */
    ASSERT_EQ(symlink(outside.c_str(), (cert + ".publish-tmp").c_str()), 0);
    shell_result r = publish("--certify " + shell_quoted(keys.file("root.pem")) + " " +
                             shell_quoted(keys.file("signing.pub")) + " " + shell_quoted(cert));
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(read_file(outside), "must stay");
    EXPECT_FALSE(file_exists(cert + ".publish-tmp"));

    g.add("game.exe", "exe");
    write_file(g.served("placeholder"), "");
    ASSERT_EQ(symlink(outside.c_str(), g.served("update_list.gz.statement.publish-tmp").c_str()),
              0);
    ASSERT_EQ(mkfifo(g.served("update_list.gz.cert.publish-tmp").c_str(), 0644), 0);
    r = g.publish_it("--sign " + shell_quoted(keys.file("signing.pem")) + " --cert " +
                     shell_quoted(cert));
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(read_file(outside), "must stay");
    for (const char *name : {"update_list.gz.cert", "update_list.gz.statement"}) {
        struct stat st;
        ASSERT_EQ(lstat(g.served(name).c_str(), &st), 0) << name;
        EXPECT_TRUE(S_ISREG(st.st_mode)) << name;
        EXPECT_EQ(lstat((g.served(name) + ".publish-tmp").c_str(), &st), -1) << name;
    }
    EXPECT_EQ(read_file(g.served("update_list.gz.cert")), read_file(cert));
    r = g.verify("--root-key " + shell_quoted(keys.file("root.pub")));
    EXPECT_EQ(r.status, 0) << r.output;
}

/*
 * A directory of the document root swapped for a link to an outside folder:
 * publishing refuses to write below it (nothing written), --prune refuses to
 * delete below it, --verify reports it; the outside folder stays as it was.
 * The same for the root path's own directory.
 */
TEST(PublishAgain, DirectoryLinksInTheDocumentRootAreNeverWalkedThrough) {
    served_build g;
    g.add("game.exe", "exe");
    g.add("data/a.pak", "a");
    ASSERT_EQ(g.publish_it().status, 0);
    const std::string outside = g.dir.file("outside");
    ASSERT_EQ(
        run_shell("mv " + shell_quoted(g.served("data")) + " " + shell_quoted(outside)).status, 0);
    write_file(outside + "/own.txt", "the outside folder's own");
    ASSERT_EQ(symlink(outside.c_str(), g.served("data").c_str()), 0);
    const std::vector<std::string> outside_before = tree(outside);
    const std::string list_before = read_file(g.served("update_list.gz"));

    shell_result r = g.verify();
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_NE(r.output.find("FAULT 'data/a.pak': 'data' is a link where a directory should be"),
              std::string::npos)
        << r.output;

    g.add("data/a.pak", "a changed");
    g.add("data/new.pak", "new");
    r = g.publish_it();
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_NE(r.output.find("'" + g.served("data") +
                            "' is a link where a directory should be; refusing to write below "
                            "it; nothing written."),
              std::string::npos)
        << r.output;
    EXPECT_EQ(read_file(outside + "/a.pak"), "a");
    EXPECT_EQ(tree(outside), outside_before);
    EXPECT_EQ(read_file(g.served("update_list.gz")), list_before);

    /* The build drops data/: the new list goes out, the prune stops at the link. */
    ASSERT_EQ(run_shell("rm -r " + shell_quoted(g.src() + "/data")).status, 0);
    r = g.publish_it("--prune");
    EXPECT_EQ(r.status, 3) << r.output;
    EXPECT_NE(r.output.find("not removing 'data/a.pak': 'data' is a link where a directory "
                            "should be."),
              std::string::npos)
        << r.output;
    EXPECT_EQ(read_file(outside + "/a.pak"), "a");
    EXPECT_EQ(tree(outside), outside_before);

    /* The root path's directory itself. */
    ASSERT_EQ(run_shell("mv " + shell_quoted(g.doc() + "/vellmora") + " " +
                        shell_quoted(g.dir.file("moved")))
                  .status,
              0);
    ASSERT_EQ(symlink(g.dir.file("moved").c_str(), (g.doc() + "/vellmora").c_str()), 0);
    const std::vector<std::string> moved_before = tree(g.dir.file("moved"));
    r = g.publish_it();
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_NE(r.output.find("is a link where a directory should be"), std::string::npos)
        << r.output;
    r = g.verify();
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_NE(r.output.find("FAULT '" + g.doc() + "/vellmora' is a link where a directory should"),
              std::string::npos)
        << r.output;
    EXPECT_EQ(tree(g.dir.file("moved")), moved_before);
}

TEST(PublishAgain, RefusesBuildNamesThatWouldCollideWithTheToolsOwnFiles) {
    for (const char *name :
         {"update_list.gz.cert", "update_list.gz.statement", "update_list.gz.publish-state",
          "update_list.gz.publish-history", "data/a.pak.publish-tmp", "by-hash", "by-hash/0123abcd",
          "By-Hash/x.pak"}) {
        SCOPED_TRACE(name);
        served_build g;
        g.add("data/a.pak", "a");
        g.add(name, "collides");
        shell_result r = g.publish_it();
        EXPECT_EQ(r.status, 1) << r.output;
        EXPECT_NE(r.output.find("refusing"), std::string::npos) << r.output;
        EXPECT_FALSE(file_exists(g.doc()));
    }
}

/* Rewrites path with bytes and puts its old modification time back to the
 * nanosecond: what a build tool writing fixed timestamps does. Only the
 * status-change time tells the two versions apart. */
void rewrite_keeping_mtime(const std::string &path, const std::string &bytes) {
    struct stat before;
    ASSERT_EQ(stat(path.c_str(), &before), 0) << path;
    write_file(path, bytes);
    struct timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
    struct stat after;
    ASSERT_EQ(stat(path.c_str(), &after), 0);
    ASSERT_EQ(after.st_size, before.st_size);
    ASSERT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
}

/* Published twice, so the state file records both sides of every file. */
struct remembered_build : served_build {
    std::string state() const { return served("update_list.gz.publish-state"); }
    void publish_twice() {
        add("game.exe", std::string(3000, 'g'));
        add("data/a.pak", "aaaa");
        add("data/b.pak", "bbbb");
        shell_result r = publish_it();
        ASSERT_EQ(r.status, 0) << r.output;
        r = publish_it();
        ASSERT_EQ(r.status, 0) << r.output;
        ASSERT_NE(r.output.find("0 copied (0 bytes), 3 kept"), std::string::npos) << r.output;
        ASSERT_TRUE(file_exists(state()));
    }
};

TEST(PublishState, SameSizeSameTimeRewritesOnEitherSideAreFound) {
    struct change {
        const char *what;
        bool served_side; /* else the build's file */
    };
    for (const change &c : {change{"build file rewritten", false},
                            change{"served file altered behind the tool's back", true}}) {
        SCOPED_TRACE(c.what);
        remembered_build g;
        g.publish_twice();
        if (c.served_side)
            rewrite_keeping_mtime(g.served("data/a.pak"), "zzzz");
        else
            rewrite_keeping_mtime(g.src() + "/data/a.pak", "AAAA");
        shell_result r = g.publish_it();
        ASSERT_EQ(r.status, 0) << r.output;
        EXPECT_NE(r.output.find("1 copied (4 bytes), 2 kept"), std::string::npos) << r.output;
        EXPECT_EQ(read_file(g.served("data/a.pak")), c.served_side ? "aaaa" : "AAAA");
        r = g.verify();
        EXPECT_EQ(r.status, 0) << r.output;
    }
}

/* The state file's record for data/b.pak with its digest replaced by that
 * of other bytes: a list made from it would be wrong. */
std::string with_forged_digest(const std::string &state) {
    size_t at = state.find(" data/b.pak\n");
    size_t start = state.rfind('\n', at) + 1;
    std::string forged = state;
    forged.replace(start, 64, std::string(64, 'e'));
    return forged;
}

TEST(PublishState, IsTrustedOnlyWhenPrivateAndWellFormed) {
    struct planted {
        const char *what;
        void (*plant)(const remembered_build &g, const std::string &forged);
        bool trusted;
    };
    const planted cases[] = {
        /* The one trusted case shows that unchanged files are not read: the
         * digest comes from the state, so a forged one reaches the list. */
        {"private and well formed",
         [](const remembered_build &g, const std::string &forged) {
             write_file(g.state(), forged);
             chmod(g.state().c_str(), 0600);
         },
         true},
        {"writable by others",
         [](const remembered_build &g, const std::string &forged) {
             write_file(g.state(), forged);
             chmod(g.state().c_str(), 0666);
         },
         false},
        {"a link to a private file",
         [](const remembered_build &g, const std::string &forged) {
             std::string elsewhere = g.dir.file("elsewhere");
             write_file(elsewhere, forged);
             chmod(elsewhere.c_str(), 0600);
             remove(g.state().c_str());
             ASSERT_EQ(symlink(elsewhere.c_str(), g.state().c_str()), 0);
         },
         false},
        {"an overlong line",
         [](const remembered_build &g, const std::string &forged) {
             write_file(g.state(), forged + std::string(64, 'e') + " 1 2 3 4 5 1 2 3 4 5 " +
                                       std::string(4000, 'n') + "\n");
             chmod(g.state().c_str(), 0600);
         },
         false},
        {"a name recorded twice",
         [](const remembered_build &g, const std::string &forged) {
             size_t line = forged.find('\n') + 1;
             write_file(g.state(),
                        forged + forged.substr(line, forged.find('\n', line) + 1 - line));
             chmod(g.state().c_str(), 0600);
         },
         false},
        {"a malformed number",
         [](const remembered_build &g, const std::string &forged) {
             write_file(g.state(), forged + std::string(64, 'e') + " 1 2 x 4 5 1 2 3 4 5 c.pak\n");
             chmod(g.state().c_str(), 0600);
         },
         false},
        {"an unterminated last line",
         [](const remembered_build &g, const std::string &forged) {
             write_file(g.state(), forged.substr(0, forged.size() - 1));
             chmod(g.state().c_str(), 0600);
         },
         false},
        {"a FIFO",
         [](const remembered_build &g, const std::string &) {
             remove(g.state().c_str());
             ASSERT_EQ(mkfifo(g.state().c_str(), 0600), 0);
         },
         false},
    };
    for (const planted &c : cases) {
        SCOPED_TRACE(c.what);
        /* Under wine the access a POSIX mode or link lends a file is wine's
         * guess; the Windows check of owner and access list is tested in
         * tests/platform (private_file_test.cpp). */
        if (publish_tool_is_windows() &&
            (strstr(c.what, "others") || strstr(c.what, "link") || strstr(c.what, "FIFO")))
            continue;
        remembered_build g;
        g.publish_twice();
        std::string forged = with_forged_digest(read_file(g.state()));
        ASSERT_NE(forged, read_file(g.state()));
        c.plant(g, forged);
        shell_result r = g.publish_it();
        ASSERT_EQ(r.status, 0) << r.output;
        EXPECT_NE(r.output.find("0 copied (0 bytes), 3 kept"), std::string::npos) << r.output;
        EXPECT_EQ(r.output.find("ignoring the state file") == std::string::npos, c.trusted)
            << r.output;
        /* --verify hashes every served file against the list. */
        EXPECT_EQ(g.verify().status, c.trusted ? 1 : 0);
        /* What it wrote in place of a bad one is sound again. */
        if (!c.trusted) {
            struct stat st;
            ASSERT_EQ(lstat(g.state().c_str(), &st), 0);
            EXPECT_TRUE(S_ISREG(st.st_mode));
            if (!publish_tool_is_windows()) {
                EXPECT_EQ(st.st_mode & 077, 0u);
            }
            EXPECT_EQ(read_file(g.state()).find(std::string(64, 'e')), std::string::npos);
        }
    }
}

TEST(PublishVerify, FindsEveryFileChangedBehindTheToolsBack) {
    struct tampering {
        const char *what;
        const char *command; /* run in the served directory on file.pak */
        const char *printed;
    } cases[] = {
        {"same size, other bytes", "printf 'XXXXXXXX' > file.pak", "SHA-256"},
        {"cut short", "printf 'abc' > file.pak", "3 bytes, listed as 8"},
        {"grown", "printf 'abcdefghij' > file.pak", "10 bytes, listed as 8"},
        {"removed", "rm file.pak", "cannot open"},
        {"a link to an equal file", "cp file.pak ../copy && rm file.pak && ln -s ../copy file.pak",
         "not a regular file"},
        {"a FIFO", "rm file.pak && mkfifo file.pak", "not a regular file"},
        {"a directory", "rm file.pak && mkdir file.pak", "not a regular file"},
    };
    for (const tampering &t : cases) {
        SCOPED_TRACE(t.what);
        /* wine shows a POSIX link as its target and a FIFO as a file. */
        if (publish_tool_is_windows() && (strstr(t.what, "link") || strstr(t.what, "FIFO")))
            continue;
        served_build g;
        g.add("file.pak", "abcdefgh");
        g.add("other.pak", "untouched");
        ASSERT_EQ(g.publish_it().status, 0);
        shell_result r = g.verify();
        ASSERT_EQ(r.status, 0) << r.output;
        EXPECT_EQ(count(r.output, "FAULT"), 0u) << r.output;

        ASSERT_EQ(
            run_shell("cd " + shell_quoted(g.doc() + "/vellmora") + " && " + t.command).status, 0);
        r = g.verify();
        EXPECT_EQ(r.status, 1) << r.output;
        EXPECT_EQ(count(r.output, "FAULT"), 1u) << r.output;
        EXPECT_NE(r.output.find("FAULT 'file.pak': "), std::string::npos) << r.output;
        EXPECT_NE(r.output.find(t.printed), std::string::npos) << r.output;
        EXPECT_NE(r.output.find("2 file(s) listed"), std::string::npos) << r.output;
    }
}

/* Writes a gzip list of the given text into the served directory. */
void plant_list(const served_build &g, const std::string &text) {
    write_file(g.dir.file("list.txt"), text);
    ASSERT_EQ(run_shell("mkdir -p " + shell_quoted(g.doc() + "/vellmora") + " && gzip -nc " +
                        shell_quoted(g.dir.file("list.txt")) + " > " +
                        shell_quoted(g.served("update_list.gz")))
                  .status,
              0);
}

TEST(PublishVerify, HostileOrBrokenListsAreFaultsAndNothingOutsideIsOpened) {
    std::string sha_of_secret(64, 'a');
    struct broken {
        const char *what;
        std::string list;
        const char *printed;
    } cases[] = {
        {"a name that climbs out", sha_of_secret + " 6 ../secret.txt\n", "\"..\" component"},
        {"an absolute name", sha_of_secret + " 6 /etc/hostname\n", "starts with a separator"},
        {"an MD5-length label, not a SHA-256", "d41d8cd98f00b204e9800998ecf8427e 6 game.exe\n",
         "holds no SHA-256"},
        {"not a record", "garbage\n", "cannot be used"},
        {"no line end", sha_of_secret + " 6 game.exe", "no line end"},
        {"a line over 1023 bytes", sha_of_secret + " 6 " + std::string(2000, 'n') + "\n",
         "longer than 1023"},
    };
    for (const broken &c : cases) {
        SCOPED_TRACE(c.what);
        served_build g;
        write_file(g.doc() + "/secret.txt", "secret");
        plant_list(g, c.list);
        shell_result r = g.verify();
        EXPECT_EQ(r.status, 1) << r.output;
        EXPECT_NE(r.output.find(c.printed), std::string::npos) << r.output;
    }
    /* Not gzip, absent, and a link in place of the list. */
    served_build g;
    shell_result r = g.verify();
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.output.find("FAULT no update list"), std::string::npos) << r.output;
    write_file(g.served("update_list.gz"), "plain text, not gzip\n");
    r = g.verify();
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.output.find("not valid gzip"), std::string::npos) << r.output;
    plant_list(g, std::string(64, 'b') + " 1 x\n");
    if (publish_tool_is_windows())
        return; /* wine shows a POSIX link as the file it points to */
    ASSERT_EQ(rename(g.served("update_list.gz").c_str(), g.dir.file("real.gz").c_str()), 0);
    ASSERT_EQ(symlink(g.dir.file("real.gz").c_str(), g.served("update_list.gz").c_str()), 0);
    r = g.verify();
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.output.find("not a regular file"), std::string::npos) << r.output;
}

TEST(PublishVerify, ChecksTheSignedFilesAgainstTheRootKey) {
    served_build g;
    temp_dir keys;
    /* a: the root key; b: another publisher's root; s: a signing key a certifies. */
    for (const char *pair : {"a", "b", "s"})
        ASSERT_EQ(publish("--generate-key " + shell_quoted(keys.file(std::string(pair) + ".pem")) +
                          " " + shell_quoted(keys.file(std::string(pair) + ".pub")))
                      .status,
                  0);
    ASSERT_EQ(publish("--certify " + shell_quoted(keys.file("a.pem")) + " " +
                      shell_quoted(keys.file("s.pub")) + " " + shell_quoted(keys.file("s.cert")))
                  .status,
              0);
    g.add("game.exe", "exe");
    ASSERT_EQ(g.publish_it("--sign " + shell_quoted(keys.file("s.pem")) + " --cert " +
                           shell_quoted(keys.file("s.cert")))
                  .status,
              0);

    shell_result r = g.verify("--root-key " + shell_quoted(keys.file("a.pub")));
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("Signature: valid"), std::string::npos) << r.output;
    /* Defaults: a statement for 7 days, a certificate for 365, signed a
     * moment ago (whole days left, rounded down). */
    auto said = [&](const char *a, const char *b) {
        return r.output.find(a) != std::string::npos || r.output.find(b) != std::string::npos;
    };
    EXPECT_NE(r.output.find("Statement: version "), std::string::npos) << r.output;
    EXPECT_TRUE(said(", 7 day(s) left.", ", 6 day(s) left.")) << r.output;
    EXPECT_TRUE(said(", 365 day(s) left.", ", 364 day(s) left.")) << r.output;
    r = g.verify(); /* without a key: reported, not checked, not a fault */
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("not checked"), std::string::npos) << r.output;

    r = g.verify("--root-key " + shell_quoted(keys.file("b.pub")));
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_NE(r.output.find("FAULT the signed files do not hold"), std::string::npos) << r.output;
    /* The list checked under another list name is another statement. */
    ASSERT_EQ(run_shell("cd " + shell_quoted(g.doc() + "/vellmora") +
                        " && cp update_list.gz other.gz && cp update_list.gz.cert other.gz.cert"
                        " && cp update_list.gz.statement other.gz.statement")
                  .status,
              0);
    r = g.verify("--list-name other.gz --root-key " + shell_quoted(keys.file("a.pub")));
    EXPECT_EQ(r.status, 1) << r.output;
    /* A list swapped under a valid statement (the same text compressed at
     * another level than the tool's) differs from it. */
    ASSERT_EQ(run_shell("cd " + shell_quoted(g.doc() + "/vellmora") +
                        " && gzip -dc update_list.gz | gzip -n9 >"
                        " swapped.gz && mv swapped.gz update_list.gz")
                  .status,
              0);
    r = g.verify("--root-key " + shell_quoted(keys.file("a.pub")));
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_NE(r.output.find("differs from its statement"), std::string::npos) << r.output;

    /* A key file that is no public key is a usage fault; an unsigned list a fault. */
    r = g.verify("--root-key " + shell_quoted(keys.file("a.pem")));
    EXPECT_EQ(r.status, 2) << r.output;
    ASSERT_EQ(unlink(g.served("update_list.gz.cert").c_str()), 0);
    ASSERT_EQ(unlink(g.served("update_list.gz.statement").c_str()), 0);
    r = g.verify("--root-key " + shell_quoted(keys.file("a.pub")));
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_NE(r.output.find("FAULT the list is not signed"), std::string::npos) << r.output;
}

TEST(PublishHelp, DocumentsEveryOptionAndRefusesMixedModes) {
    shell_result r = publish("--help");
    EXPECT_EQ(r.status, 0);
    for (const char *option : {"--root-path", "--list-name", "--sign", "--prune", "--keep",
                               "--verify", "--root-key", "--generate-key", "--help", "Exit status"})
        EXPECT_NE(r.output.find(option), std::string::npos) << option;
    temp_dir d;
    for (const char *mixed :
         {"--verify x --prune", "--verify x --sign k.pem", "--verify x y", "--root-key k.pem a b",
          "--verify x --keep 2", "--keep 0 a b", "--keep 101 a b", "--keep 3x a b", "--keep -1 a b",
          "--keep '' a b"}) {
        SCOPED_TRACE(mixed);
        r = run_shell("cd " + shell_quoted(d.path) + " && " + publish_tool_command() + " " + mixed);
        EXPECT_EQ(r.status, 2) << r.output;
        EXPECT_NE(r.output.find("Usage:"), std::string::npos);
    }
}

/* A clock the test moves by hand. */
struct fake_clock {
    uint32_t now;
};
uint32_t read_fake_clock(void *user) {
    return static_cast<fake_clock *>(user)->now;
}

/* A run of total files of 1 MiB each, one more done every step_ms, as
 * written to a stream; stop_at < total ends the run early, as a fault does. */
std::string progress_text(uint64_t total, int terminal, uint32_t step_ms, uint32_t start = 0,
                          uint64_t stop_at = UINT64_MAX) {
    const uint64_t mib = 1024 * 1024;
    FILE *out = tmpfile();
    EXPECT_NE(out, nullptr);
    fake_clock clock{start};
    progress_line p;
    progress_start(&p, out, "Checked", total, total * mib, terminal, read_fake_clock, &clock);
    for (uint64_t done = 1; done <= total && done <= stop_at; done++) {
        clock.now += step_ms;
        progress_update(&p, done, done * mib);
    }
    progress_finish(&p);
    std::string text;
    rewind(out);
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, out)) > 0)
        text.append(buffer, n);
    fclose(out);
    return text;
}

TEST(ProgressLine, PlainLinesEveryTenSecondsWithRateAndTimeLeft) {
    /* 300 files over 30 s, the clock wrapping its 32 bits or not: the first
     * line after 2 s, then one every 10 s, then the totals. */
    for (uint32_t start : {0u, 0xfffff000u}) {
        std::string plain = progress_text(300, 0, 100, start);
        EXPECT_EQ(plain,
                  "Checked 20 of 300 files, 20.0 MiB of 300.0 MiB, 10.0 MiB/s, about 28 s left\n"
                  "Checked 120 of 300 files, 120.0 MiB of 300.0 MiB, 10.0 MiB/s, about 18 s "
                  "left\n"
                  "Checked 220 of 300 files, 220.0 MiB of 300.0 MiB, 10.0 MiB/s, about 8 s "
                  "left\n"
                  "Checked 300 of 300 files, 300.0 MiB of 300.0 MiB, 10.0 MiB/s, done in 30 s\n");
    }
    /* Runs that end within 2 s print nothing, on a terminal or not. */
    EXPECT_EQ(progress_text(1000, 0, 1), "");
    EXPECT_EQ(progress_text(1000, 1, 1), "");
    /* A run stopped by a fault leaves its last line; no totals it never reached. */
    std::string stopped = progress_text(300, 0, 100, 0, 150);
    EXPECT_EQ(count(stopped, "\n"), 2u) << stopped;
    EXPECT_EQ(stopped.find("done in"), std::string::npos);
}

TEST(ProgressLine, OneLineInPlaceOnATerminal) {
    std::string terminal = progress_text(300, 1, 100);
    /* After 2 s, at most one rewrite per 250 ms (here every third file:
     * files 20, 23, ... 299), then the totals and the one line end. */
    EXPECT_EQ(count(terminal, "\r"), 95u) << terminal;
    EXPECT_EQ(count(terminal, "\n"), 1u);
    EXPECT_EQ(terminal.substr(0, 9), "\rChecked ");
    const std::string last =
        "\rChecked 300 of 300 files, 300.0 MiB of 300.0 MiB, 10.0 MiB/s, done in 30 s\033[K\n";
    ASSERT_GE(terminal.size(), last.size());
    EXPECT_EQ(terminal.substr(terminal.size() - last.size()), last);
}

TEST(ProgressLine, TheEstimateTakesTheSlowerOfFilesAndBytes) {
    /* One large file done in 3 s, one small one left: by bytes almost done,
     * by files half done, so about 3 s are left, not none. */
    FILE *out = tmpfile();
    ASSERT_NE(out, nullptr);
    fake_clock clock{0};
    progress_line p;
    const uint64_t mib = 1024 * 1024;
    progress_start(&p, out, "Published", 2, 100 * mib, 0, read_fake_clock, &clock);
    clock.now = 3000;
    progress_update(&p, 1, 99 * mib);
    fflush(out);
    rewind(out);
    char line[200] = {0};
    ASSERT_NE(fgets(line, sizeof line, out), nullptr);
    EXPECT_STREQ(line,
                 "Published 1 of 2 files, 99.0 MiB of 100.0 MiB, 33.0 MiB/s, about 3 s left\n");
    fclose(out);
}

TEST(ProgressLine, PublishAndVerifyPrintPlainLinesIntoAPipe) {
    served_build g;
    for (int i = 0; i < 1000; i++)
        g.add("f/" + std::to_string(i), std::to_string(i));
    /* Whether a line shows depends on the machine's speed (after 2 s): when
     * one does, it is a plain line and the totals end the run. */
    shell_result r = g.publish_it();
    ASSERT_EQ(r.status, 0) << r.output;
    if (r.output.find(" of 1000 files") != std::string::npos) {
        EXPECT_NE(r.output.find("Published 1000 of 1000 files, "), std::string::npos) << r.output;
    }
    r = g.verify();
    ASSERT_EQ(r.status, 0) << r.output;
    if (r.output.find(" of 1000 files") != std::string::npos) {
        EXPECT_NE(r.output.find("Checked 1000 of 1000 files, "), std::string::npos) << r.output;
    }
    EXPECT_EQ(count(r.output, "\r"), 0u);
}

/* Every entry of an unpacked archive, relative, sorted. */
std::vector<std::string> unpacked(const std::string &dir) {
    std::vector<std::string> out;
    std::string listing = run_shell("cd " + shell_quoted(dir) +
                                    " && find . -mindepth 1 -printf '%P\\n' | LC_ALL=C sort")
                              .output;
    size_t start = 0, end;
    while ((end = listing.find('\n', start)) != std::string::npos) {
        out.push_back(listing.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

TEST(Packages, UnpackIntoAFolderHoldingWhatTheReadmeNames) {
    temp_dir d;
    for (const char *config : {"CPackConfig.cmake", "CPackPublisherConfig.cmake"}) {
        shell_result r = run_shell(shell_quoted(VELLMORA_CPACK) + " -G TGZ --config " +
                                   shell_quoted(std::string(VELLMORA_BINARY_DIR) + "/" + config) +
                                   " -B " + shell_quoted(d.file("out")));
        ASSERT_EQ(r.status, 0) << r.output;
    }
    std::string player =
        run_shell("cd " + shell_quoted(d.file("out")) + " && ls vellmora-player-*.tar.gz").output;
    std::string publisher =
        run_shell("cd " + shell_quoted(d.file("out")) + " && ls vellmora-publish-*.tar.gz").output;
    ASSERT_FALSE(player.empty());
    ASSERT_FALSE(publisher.empty());
    player.pop_back();
    publisher.pop_back();
    std::string player_folder = player.substr(0, player.size() - 7); /* drop ".tar.gz" */
    std::string publisher_folder = publisher.substr(0, publisher.size() - 7);
    ASSERT_EQ(run_shell("mkdir " + shell_quoted(d.file("x")) + " && cd " +
                        shell_quoted(d.file("x")) + " && tar xzf " +
                        shell_quoted(d.file("out/" + player)) + " && tar xzf " +
                        shell_quoted(d.file("out/" + publisher)))
                  .status,
              0);
    EXPECT_EQ(unpacked(d.file("x")), (std::vector<std::string>{
                                         player_folder,
                                         player_folder + "/update_manifest.lst",
                                         player_folder + "/vellmora-launcher",
                                         publisher_folder,
                                         publisher_folder + "/bin",
                                         publisher_folder + "/bin/vellmora-publish",
                                         publisher_folder + "/share",
                                         publisher_folder + "/share/doc",
                                         publisher_folder + "/share/doc/vellmora",
                                         publisher_folder + "/share/doc/vellmora/PUBLISHING.md",
                                     }));
    std::string root = d.file("x/");
    EXPECT_EQ(read_file(root + player_folder + "/update_manifest.lst"), "");
    EXPECT_EQ(access((root + player_folder + "/vellmora-launcher").c_str(), X_OK), 0);
    /* The packaged tool runs, and its documentation is the README's publishing part. */
    shell_result r =
        run_shell(shell_quoted(root + publisher_folder + "/bin/vellmora-publish") + " --help");
    EXPECT_EQ(r.status, 0) << r.output;
    std::string doc = read_file(root + publisher_folder + "/share/doc/vellmora/PUBLISHING.md");
    std::string readme = read_file(std::string(VELLMORA_SOURCE_DIR) + "/README.md");
    for (const char *part :
         {"## Publishing\n", "--verify DOCROOT", "### Exit statuses", "## Signed updates"}) {
        EXPECT_NE(doc.find(part), std::string::npos) << part;
        EXPECT_NE(readme.find(part), std::string::npos) << part;
    }
    EXPECT_EQ(doc.find("## Benchmarks"), std::string::npos);
}

} // namespace
