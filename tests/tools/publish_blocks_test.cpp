/*
 * Block indexes written by vellmora-publish (the built program) beside the
 * large files it serves: which files get one, that it reads back through
 * the launcher's own parser and equals an index built here from the file,
 * how publishing again keeps, rewrites or removes it, how --prune takes it
 * with its file, that planted links at its names are never written
 * through, and what --verify says of indexes that would cost players
 * downloads.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/common/shell_command.h"
#include "tests/common/test_util.h"
#include "tests/tools/publish_tool.h"
#include "transfer/block_index.h"

namespace {

const size_t THRESHOLD = KVU_BLOCK_INDEX_MIN_FILE_SIZE;
const std::string SUFFIX = KVU_BLOCK_INDEX_SUFFIX;

size_t count(const std::string &text, const std::string &part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        n++;
    return n;
}

/* The index this program's own build makes of content. */
std::string expected_index(const std::string &content) {
    kvu_block_index_builder b;
    EXPECT_EQ(kvu_block_index_builder_start(&b, KVU_BLOCK_SIZE), 1);
    EXPECT_EQ(kvu_block_index_builder_add(
                  &b, reinterpret_cast<const unsigned char *>(content.data()), content.size()),
              1);
    unsigned char *out = nullptr;
    size_t size = 0;
    EXPECT_EQ(kvu_block_index_builder_finish(&b, sha256_hex(content).c_str(), &out, &size), 1);
    std::string bytes(reinterpret_cast<char *>(out), size);
    free(out);
    return bytes;
}

/* 1 when the launcher's parser accepts bytes as the index of content. */
int launcher_accepts(const std::string &bytes, const std::string &content) {
    kvu_block_index index;
    int ok =
        kvu_block_index_parse(reinterpret_cast<const unsigned char *>(bytes.data()), bytes.size(),
                              int64_t(content.size()), sha256_hex(content).c_str(), &index);
    kvu_block_index_free(&index);
    return ok;
}

ino_t inode_of(const std::string &path) {
    struct stat st;
    EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
    return st.st_ino;
}

struct served_build {
    temp_dir dir;
    std::string src() const { return dir.file("build"); }
    std::string doc() const { return dir.file("docroot"); }
    std::string served(const std::string &name) const { return doc() + "/vellmora/" + name; }
    void add(const std::string &name, const std::string &bytes) {
        write_file(src() + "/" + name, bytes);
    }
    shell_result publish_it(const std::string &options = "") const {
        return run_publish_tool(options + " " + shell_quoted(src()) + " " + shell_quoted(doc()));
    }
    shell_result verify() const { return run_publish_tool("--verify " + shell_quoted(doc())); }
};

TEST(PublishBlocks, LargeFilesGetIndexesKeptRewrittenAndRemovedAsTheyChange) {
    served_build g;
    std::string big = random_bytes(THRESHOLD + 12345, 1);
    const std::string at_threshold = random_bytes(THRESHOLD, 2);
    g.add("data/big.pak", big);
    g.add("data/at-threshold.pak", at_threshold);
    g.add("data/just-below.pak", random_bytes(THRESHOLD - 1, 3));
    g.add("small.txt", "small");
    shell_result r = g.publish_it();
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("Block indexes for large files: 2 written, 0 kept."), std::string::npos)
        << r.output;
    EXPECT_EQ(read_file(g.served("data/big.pak" + SUFFIX)), expected_index(big));
    EXPECT_TRUE(launcher_accepts(read_file(g.served("data/big.pak" + SUFFIX)), big));
    EXPECT_TRUE(
        launcher_accepts(read_file(g.served("data/at-threshold.pak" + SUFFIX)), at_threshold));
    EXPECT_FALSE(file_exists(g.served("data/just-below.pak" + SUFFIX)));
    EXPECT_FALSE(file_exists(g.served("small.txt" + SUFFIX)));
    EXPECT_FALSE(file_exists(g.served("data/big.pak" + SUFFIX + ".publish-tmp")));

    /* Unchanged: both indexes kept as they are (same inode). */
    ino_t kept = inode_of(g.served("data/big.pak" + SUFFIX));
    r = g.publish_it();
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("0 written, 2 kept."), std::string::npos) << r.output;
    EXPECT_EQ(inode_of(g.served("data/big.pak" + SUFFIX)), kept);

    /* One byte changed: a new index for the new version; a kept file whose
     * index went missing or was spoilt gets a fresh one. */
    big[THRESHOLD / 2] ^= 1;
    g.add("data/big.pak", big);
    write_file(g.served("data/at-threshold.pak" + SUFFIX), "spoilt");
    r = g.publish_it();
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("2 written, 0 kept."), std::string::npos) << r.output;
    EXPECT_EQ(read_file(g.served("data/big.pak" + SUFFIX)), expected_index(big));
    EXPECT_EQ(read_file(g.served("data/at-threshold.pak" + SUFFIX)), expected_index(at_threshold));
    ASSERT_EQ(unlink(g.served("data/at-threshold.pak" + SUFFIX).c_str()), 0);
    r = g.publish_it();
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("1 written, 1 kept."), std::string::npos) << r.output;
    EXPECT_EQ(read_file(g.served("data/at-threshold.pak" + SUFFIX)), expected_index(at_threshold));

    /* Shrunk below the threshold: the index is no longer served. */
    g.add("data/big.pak", "now small");
    r = g.publish_it();
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_FALSE(file_exists(g.served("data/big.pak" + SUFFIX)));
    EXPECT_TRUE(file_exists(g.served("data/at-threshold.pak" + SUFFIX)));
    /* A stray index beside a small file: never asked for, so no warning. */
    write_file(g.served("small.txt" + SUFFIX), "stray");
    r = g.verify();
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(count(r.output, "WARNING"), 0u) << r.output;
}

TEST(PublishBlocks, PlantedLinksAtIndexNamesAreReplacedNeverWrittenThrough) {
    if (publish_tool_is_windows())
        GTEST_SKIP() << "wine shows the Windows tool a POSIX link as the file it points to and "
                        "a FIFO as a file; reparse points are tested in tests/platform";
    served_build g;
    const std::string a = random_bytes(THRESHOLD, 4), b = random_bytes(THRESHOLD, 5);
    g.add("a.pak", a);
    g.add("b.pak", b);
    std::string outside = g.dir.file("outside.txt");
    write_file(outside, "must stay");
    write_file(g.served("placeholder"), "");
    ASSERT_EQ(symlink(outside.c_str(), g.served("a.pak" + SUFFIX).c_str()), 0);
    ASSERT_EQ(symlink(outside.c_str(), g.served("b.pak" + SUFFIX + ".publish-tmp").c_str()), 0);
    shell_result r = g.publish_it();
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(read_file(outside), "must stay");
    for (const std::string &name : {std::string("a.pak"), std::string("b.pak")}) {
        struct stat st;
        ASSERT_EQ(lstat(g.served(name + SUFFIX).c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode)) << name;
    }
    EXPECT_EQ(read_file(g.served("a.pak" + SUFFIX)), expected_index(a));
    EXPECT_EQ(read_file(g.served("b.pak" + SUFFIX)), expected_index(b));

    /* Kept files, and a link planted at an index since: a link is no index. */
    ASSERT_EQ(unlink(g.served("a.pak" + SUFFIX).c_str()), 0);
    ASSERT_EQ(symlink(g.served("b.pak" + SUFFIX).c_str(), g.served("a.pak" + SUFFIX).c_str()), 0);
    r = g.publish_it();
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("1 written, 1 kept."), std::string::npos) << r.output;
    struct stat st;
    ASSERT_EQ(lstat(g.served("a.pak" + SUFFIX).c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(read_file(g.served("b.pak" + SUFFIX)), expected_index(b));
}

TEST(PublishBlocks, PruneTakesTheIndexWithItsFileAndBuildNamesWithTheSuffixAreRefused) {
    served_build g;
    g.add("keep.pak", random_bytes(THRESHOLD, 6));
    g.add("old/gone.pak", random_bytes(THRESHOLD, 7));
    ASSERT_EQ(g.publish_it().status, 0);
    ASSERT_TRUE(file_exists(g.served("old/gone.pak" + SUFFIX)));
    ASSERT_EQ(run_shell("rm -r " + shell_quoted(g.src() + "/old")).status, 0);

    /* Without --prune both stay, like the file itself. */
    shell_result r = g.publish_it();
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_TRUE(file_exists(g.served("old/gone.pak" + SUFFIX)));
    /* --prune removes what the previous list named: list it once more. */
    g.add("old/gone.pak", random_bytes(THRESHOLD, 7));
    ASSERT_EQ(g.publish_it().status, 0);
    ASSERT_EQ(run_shell("rm -r " + shell_quoted(g.src() + "/old")).status, 0);
    /* The index goes with its file, and the emptied directory after them. */
    r = g.publish_it("--prune");
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_FALSE(file_exists(g.served("old")));
    EXPECT_TRUE(file_exists(g.served("keep.pak" + SUFFIX)));

    served_build refused;
    refused.add("a.pak", "a");
    refused.add("data/a.pak" + SUFFIX, "collides with an index");
    r = refused.publish_it();
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_NE(r.output.find("refusing 'data/a.pak" + SUFFIX + "'"), std::string::npos) << r.output;
    EXPECT_FALSE(file_exists(refused.doc()));
}

TEST(PublishBlocks, VerifyWarnsAboutIndexesThatWouldCostPlayersDownloads) {
    struct spoiling {
        const char *what;
        const char *command; /* run in the served directory */
        const char *printed;
        bool mended_by_publishing; /* else only once the index is removed */
    } cases[] = {
        {"removed", "rm big.pak" KVU_BLOCK_INDEX_SUFFIX, "missing: players fetch the file whole",
         true},
        {"one record byte flipped",
         "printf 'X' | dd of=big.pak" KVU_BLOCK_INDEX_SUFFIX
         " bs=1 seek=200 conv=notrunc 2>/dev/null",
         "its blocks do not match the file", false},
        {"another file's index",
         "cp other.pak" KVU_BLOCK_INDEX_SUFFIX " big.pak" KVU_BLOCK_INDEX_SUFFIX,
         "made for another version", true},
        {"a link to its own index",
         "mv big.pak" KVU_BLOCK_INDEX_SUFFIX
         " ../kept && ln -s ../kept big.pak" KVU_BLOCK_INDEX_SUFFIX,
         "not a regular file", true},
        {"a FIFO", "rm big.pak" KVU_BLOCK_INDEX_SUFFIX " && mkfifo big.pak" KVU_BLOCK_INDEX_SUFFIX,
         "not a regular file", true},
    };
    for (const spoiling &s : cases) {
        SCOPED_TRACE(s.what);
        /* wine shows a POSIX link as its target and a FIFO as a file. */
        if (publish_tool_is_windows() && (strstr(s.what, "link") || strstr(s.what, "FIFO")))
            continue;
        served_build g;
        g.add("big.pak", random_bytes(THRESHOLD + 1, 8));
        g.add("other.pak", random_bytes(THRESHOLD + 1, 9));
        ASSERT_EQ(g.publish_it().status, 0);
        ASSERT_EQ(
            run_shell("cd " + shell_quoted(g.doc() + "/vellmora") + " && " + s.command).status, 0);
        shell_result r = g.verify();
        EXPECT_EQ(r.status, 0) << r.output;
        EXPECT_EQ(count(r.output, "FAULT"), 0u) << r.output;
        EXPECT_EQ(count(r.output, "WARNING"), 1u) << r.output;
        EXPECT_NE(r.output.find("WARNING 'big.pak" + SUFFIX + "': "), std::string::npos)
            << r.output;
        EXPECT_NE(r.output.find(s.printed), std::string::npos) << r.output;
        /* Publishing again mends it; an index that reads back for the file
         * is kept unread, as its file is, until it is removed. */
        if (!s.mended_by_publishing) {
            ASSERT_EQ(g.publish_it().status, 0);
            EXPECT_EQ(count(g.verify().output, "WARNING"), 1u);
            ASSERT_EQ(unlink(g.served("big.pak" + SUFFIX).c_str()), 0);
        }
        ASSERT_EQ(g.publish_it().status, 0);
        r = g.verify();
        EXPECT_EQ(count(r.output, "WARNING"), 0u) << r.output;
    }
}

} // namespace
