/*
 * The delta plan, judged by its use: for each pair of old and new versions,
 * the new file is assembled from the plan (reused ranges copied out of the
 * old file, fetched ranges taken from the new version as a server would send
 * them) and must equal the new version byte for byte, while the fetched
 * bytes stay within what the change can justify. A table covers blocks
 * moved, inserted, deleted and changed, old files shorter, longer, damaged
 * or empty, tiny files and sizes that are and are not a multiple of the
 * block size; then forged indexes, and old files that are not regular files.
 */
#include "transfer/delta_plan.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>
#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "tests/common/test_util.h"

namespace {

const size_t B = KVU_BLOCK_SIZE_MIN;
/* Blocks of the table's files: enough that the old file passes through the
 * matcher's window many times over. */
const size_t N = 300;

const unsigned char *u(const std::string &s) {
    return reinterpret_cast<const unsigned char *>(s.data());
}

/* Parses bytes as the index served for content (its size and SHA-256); the
 * parser's result. */
int parse_for(const std::string &bytes, const std::string &content, kvu_block_index *index) {
    return kvu_block_index_parse(u(bytes), bytes.size(), int64_t(content.size()),
                                 sha256_hex(content).c_str(), index);
}

/* The index bytes of content at block size block_size. */
std::string index_bytes(const std::string &content, size_t block_size = B) {
    kvu_block_index_builder b;
    EXPECT_EQ(kvu_block_index_builder_start(&b, int32_t(block_size)), 1);
    EXPECT_EQ(kvu_block_index_builder_add(&b, u(content), content.size()), 1);
    unsigned char *out = nullptr;
    size_t size = 0;
    EXPECT_EQ(kvu_block_index_builder_finish(&b, sha256_hex(content).c_str(), &out, &size), 1);
    std::string bytes(reinterpret_cast<char *>(out), size);
    free(out);
    return bytes;
}

/*
 * Checks the plan's shape (exact cover in target order, no empty segment,
 * no two neighbouring fetches, totals) and assembles the new file from it.
 */
std::string assemble(const kvu_delta_plan &plan, const std::string &old_content,
                     const std::string &new_content) {
    std::string out;
    int64_t reused = 0, fetched = 0;
    for (int32_t i = 0; i < plan.count; i++) {
        const kvu_delta_segment &s = plan.segments[i];
        EXPECT_EQ(s.target_offset, int64_t(out.size()));
        EXPECT_GT(s.length, 0);
        if (s.source_offset < 0) {
            EXPECT_FALSE(i > 0 && plan.segments[i - 1].source_offset < 0) << "unmerged fetch";
            out += new_content.substr(size_t(s.target_offset), size_t(s.length));
            fetched += s.length;
        } else {
            EXPECT_LE(s.source_offset + s.length, int64_t(old_content.size()));
            out += old_content.substr(size_t(s.source_offset), size_t(s.length));
            reused += s.length;
        }
    }
    EXPECT_EQ(plan.reused_bytes, reused);
    EXPECT_EQ(plan.fetch_bytes, fetched);
    return out;
}

struct delta_case {
    const char *what;
    std::function<std::string(const std::string &base)> old_version, new_version;
    size_t max_fetch; /* bytes the change justifies */
};

std::string same(const std::string &s) {
    return s;
}

TEST(DeltaPlan, AssemblesTheNewVersionFetchingOnlyWhatChanged) {
    const std::string base = random_bytes(N * B + 123, 1);
    const std::string other = random_bytes(base.size(), 2);
    const delta_case cases[] = {
        {"identical", same, same, 0},
        {"one byte changed in place", same,
         [](std::string s) {
             s[10 * B + 5] ^= 1;
             return s;
         },
         B},
        {"a block's worth changed across two blocks", same,
         [&](std::string s) { return s.replace(20 * B + 100, B, other, 0, B); }, 2 * B},
        {"bytes inserted near the start", same,
         [&](const std::string &s) {
             return s.substr(0, 5000) + other.substr(0, 1000) + s.substr(5000);
         },
         2 * B},
        {"bytes deleted near the start", same,
         [](const std::string &s) { return s.substr(0, 5000) + s.substr(8000); }, 2 * B},
        {"halves swapped (blocks moved)", same,
         [](const std::string &s) { return s.substr(N / 2 * B) + s.substr(0, N / 2 * B); }, 2 * B},
        {"blocks moved by an odd offset",
         [](const std::string &s) { return s.substr(777) + s.substr(0, 777); }, same, B},
        {"old file empty", [](const std::string &) { return std::string(); }, same, (N + 1) * B},
        {"old file is the first half",
         [](const std::string &s) { return s.substr(0, N / 2 * B + 10); }, same, (N / 2 + 1) * B},
        {"old file longer (bytes appended)",
         [&](const std::string &s) { return s + other.substr(0, 3 * B); }, same, 0},
        {"old file longer (bytes prepended)",
         [&](const std::string &s) { return other.substr(0, 3 * B + 1) + s; }, same, 0},
        {"old file damaged every eighth block",
         [](std::string s) {
             for (size_t b = 0; b < N; b += 8)
                 s[b * B + 9] ^= 0x40;
             return s;
         },
         same, (N + 7) / 8 * B},
        {"old file unrelated", [&](const std::string &) { return other; }, same, (N + 1) * B},
        {"size a multiple of the block size",
         [](const std::string &s) { return s.substr(0, 16 * B); },
         [](const std::string &s) {
             std::string t = s.substr(0, 16 * B);
             t[3 * B] ^= 1;
             return t;
         },
         B},
        {"tiny new file inside a larger old one",
         [](const std::string &s) { return s.substr(0, 3 * B); },
         [](const std::string &s) { return s.substr(3 * B - 100, 100); }, 0},
        {"tiny file unchanged", [](const std::string &s) { return s.substr(0, 100); },
         [](const std::string &s) { return s.substr(0, 100); }, 0},
        {"tiny file changed", [](const std::string &s) { return s.substr(0, 100); },
         [](const std::string &s) { return s.substr(1, 100); }, 100},
        {"empty new file", same, [](const std::string &) { return std::string(); }, 0},
        {"repeated blocks from one old block",
         [](const std::string &) { return std::string(B, 'z'); },
         [](const std::string &) { return std::string(10 * B + 7, 'z'); }, 0},
    };
    temp_dir dir;
    for (const delta_case &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string old_content = c.old_version(base);
        const std::string new_content = c.new_version(base);
        write_file(dir.file("old"), old_content);
        const std::string bytes = index_bytes(new_content);
        kvu_block_index index;
        ASSERT_EQ(parse_for(bytes, new_content, &index), 1);
        kvu_delta_plan plan;
        ASSERT_EQ(kvu_delta_plan_make(&index, dir.file("old").c_str(), -1, &plan), 1);
        EXPECT_TRUE(assemble(plan, old_content, new_content) == new_content);
        EXPECT_LE(plan.fetch_bytes, int64_t(c.max_fetch));
        EXPECT_EQ(plan.reused_bytes + plan.fetch_bytes, int64_t(new_content.size()));
        kvu_delta_plan_free(&plan);
        EXPECT_EQ(plan.segments, nullptr);
        kvu_block_index_free(&index);
    }
}

/* Blocks larger than the read-ahead: the window then grows with them. */
TEST(DeltaPlan, LargeBlocksAreFoundThroughTheWholeOldFile) {
    const size_t large = 1024 * 1024;
    const std::string old_content = random_bytes(6 * large + 5, 11);
    const std::string new_content =
        old_content.substr(0, 1000) + "inserted" + old_content.substr(1000, 3 * large) +
        old_content.substr(5 * large) + old_content.substr(1000 + 3 * large, 2 * large - 1000);
    temp_dir dir;
    write_file(dir.file("old"), old_content);
    const std::string bytes = index_bytes(new_content, large);
    kvu_block_index index;
    ASSERT_EQ(parse_for(bytes, new_content, &index), 1);
    kvu_delta_plan plan;
    ASSERT_EQ(kvu_delta_plan_make(&index, dir.file("old").c_str(), -1, &plan), 1);
    EXPECT_TRUE(assemble(plan, old_content, new_content) == new_content);
    /* The block holding the insertion, and the blocks cut by the moved tail. */
    EXPECT_LE(plan.fetch_bytes, int64_t(3 * large));
    kvu_delta_plan_free(&plan);
    kvu_block_index_free(&index);
}

/*
 * A forged index whose weak sums hit the old file everywhere but whose
 * strong digests never confirm: the plan still covers the file, all of it
 * fetched, and the search gives up instead of hashing a block at every byte.
 * Another forged index claims blocks the old file does hold at the wrong
 * places: the plan follows it, and only the caller's whole-file check can
 * tell; assembling gives a file that differs from the new version.
 */
TEST(DeltaPlan, ForgedIndexesCostOnlyDownloads) {
    temp_dir dir;
    const std::string zeros(256 * B, '\0');
    write_file(dir.file("old"), zeros);
    std::string bytes = index_bytes(zeros);
    /* Keep the weak sums, spoil every strong digest. */
    size_t records = bytes.size() - 256 * KVU_BLOCK_RECORD_SIZE;
    for (size_t r = 0; r < 256; r++)
        bytes[records + r * KVU_BLOCK_RECORD_SIZE + 4] ^= 1;
    kvu_block_index index;
    ASSERT_EQ(parse_for(bytes, zeros, &index), 1);
    kvu_delta_plan plan;
    ASSERT_EQ(kvu_delta_plan_make(&index, dir.file("old").c_str(), -1, &plan), 1);
    EXPECT_EQ(plan.fetch_bytes, int64_t(zeros.size()));
    ASSERT_EQ(plan.count, 1);
    EXPECT_EQ(plan.segments[0].source_offset, -1);
    kvu_delta_plan_free(&plan);
    kvu_block_index_free(&index);

    /* An index of the old file presented under the new file's name and digest. */
    const std::string old_content = random_bytes(8 * B, 3);
    const std::string new_content = random_bytes(8 * B, 4);
    write_file(dir.file("old"), old_content);
    std::string lying = index_bytes(old_content);
    size_t header = lying.find('\n', strlen(KVU_BLOCK_INDEX_MAGIC) + 1);
    lying.replace(header - 64, 64, sha256_hex(new_content));
    ASSERT_EQ(parse_for(lying, new_content, &index), 1);
    ASSERT_EQ(kvu_delta_plan_make(&index, dir.file("old").c_str(), -1, &plan), 1);
    EXPECT_EQ(plan.fetch_bytes, 0);
    EXPECT_NE(sha256_hex(assemble(plan, old_content, new_content)), sha256_hex(new_content));
    kvu_delta_plan_free(&plan);
    kvu_block_index_free(&index);
}

/* Index bytes for a file of count blocks of B bytes (none short), with the
 * records given, under a made-up SHA-256. */
std::string forged_index(int32_t count, const std::function<void(int32_t, unsigned char *)> &record,
                         std::string *sha) {
    *sha = std::string(64, 'f');
    std::string bytes = std::string(KVU_BLOCK_INDEX_MAGIC) + "\n" +
                        std::to_string(int64_t(count) * int64_t(B)) + " " + std::to_string(B) +
                        " " + std::to_string(count) + " " + *sha + "\n";
    std::string records(size_t(count) * KVU_BLOCK_RECORD_SIZE, '\0');
    for (int32_t i = 0; i < count; i++)
        record(i, reinterpret_cast<unsigned char *>(&records[size_t(i) * KVU_BLOCK_RECORD_SIZE]));
    return bytes + records;
}

/*
 * The whole search is bounded by a few digests of the old file, however the
 * index was forged. Every record carrying the weak sum of a zero block
 * (the largest index allowed) against an old file of zeros: with strong
 * digests that never confirm, and with every block truly the zero block.
 * The second must still reuse everything, the first must fetch everything,
 * and neither may cost more than the budget (one window's lookup beyond).
 */
TEST(DeltaPlan, IndexOfOneWeakSumCostsOnlyAFewPassesOverTheOldFile) {
    temp_dir dir;
    const std::string zeros(256 * B, '\0');
    write_file(dir.file("old"), zeros);
    const int64_t old_size = int64_t(zeros.size());
    const int32_t count = int32_t((KVU_BLOCK_INDEX_MAX_BYTES - 200) / KVU_BLOCK_RECORD_SIZE);
    const uint32_t zero_weak = kvu_block_weak_sum(u(zeros), B);
    unsigned char zero_strong[32];
    SHA256(u(zeros), B, zero_strong);

    const struct {
        const char *what;
        bool genuine; /* every record is the zero block's */
    } cases[] = {{"strong digests forged below the real one", false},
                 {"every block the zero block", true}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::string sha;
        std::string bytes = forged_index(
            count,
            [&](int32_t i, unsigned char *r) {
                for (int b = 0; b < 4; b++)
                    r[b] = (unsigned char)(zero_weak >> (24 - 8 * b));
                if (c.genuine) {
                    memcpy(r + 4, zero_strong, KVU_BLOCK_STRONG_SIZE);
                } else {
                    /* Distinct, sorted below the zero block's digest, so a
                     * walk over the equal weak sums would visit them all. */
                    memset(r + 4, 0, KVU_BLOCK_STRONG_SIZE);
                    r[4 + KVU_BLOCK_STRONG_SIZE - 3] = (unsigned char)(i >> 16);
                    r[4 + KVU_BLOCK_STRONG_SIZE - 2] = (unsigned char)(i >> 8);
                    r[4 + KVU_BLOCK_STRONG_SIZE - 1] = (unsigned char)i;
                }
            },
            &sha);
        ASSERT_NE(zero_strong[0], 0) << "the forged digests must sort below the real one";
        kvu_block_index index;
        ASSERT_EQ(kvu_block_index_parse(u(bytes), bytes.size(), int64_t(count) * int64_t(B),
                                        sha.c_str(), &index),
                  1);
        kvu_delta_plan plan;
        ASSERT_EQ(kvu_delta_plan_make(&index, dir.file("old").c_str(), -1, &plan), 1);
        EXPECT_EQ(plan.reused_bytes, c.genuine ? index.file_size : 0);
        EXPECT_EQ(plan.fetch_bytes, c.genuine ? 0 : index.file_size);
        const int64_t one_lookup = 2 * 32 * KVU_DELTA_KEY_LOOK_COST;
        EXPECT_GT(plan.search_cost, 0);
        EXPECT_LE(plan.search_cost, KVU_DELTA_SEARCH_PASSES * old_size + 17 * int64_t(B) +
                                        one_lookup +
                                        (c.genuine ? count * KVU_DELTA_KEY_LOOK_COST : 0));
        kvu_delta_plan_free(&plan);
        kvu_block_index_free(&index);
    }
}

/*
 * The old file is read only up to the size its record vouches for: a block
 * placed past the limit is fetched, not copied; the short last block is
 * looked for at the limit, not at the file's end; and an old file padded to
 * 20 GiB (sparse) costs no more than its first bytes.
 */
TEST(DeltaPlan, OldFileIsReadOnlyUpToItsLimit) {
    temp_dir dir;
    const std::string kept = random_bytes(8 * B, 21);
    const std::string beyond = random_bytes(B, 22);
    const std::string tail = random_bytes(B / 2, 23);
    const std::string junk = random_bytes(3 * B + 7, 24);
    const struct {
        const char *what;
        std::string old_content, new_content;
        int64_t limit;
        int64_t reused; /* bytes the plan must copy */
    } cases[] = {
        {"a block past the limit", kept + beyond, kept + beyond, int64_t(kept.size()),
         int64_t(kept.size())},
        {"no limit finds it", kept + beyond, kept + beyond, -1, int64_t(kept.size() + B)},
        {"a limit beyond the file's end", kept + beyond, kept + beyond, int64_t(1) << 40,
         int64_t(kept.size() + B)},
        {"the short last block at the limit", kept + junk + tail + junk, kept + tail,
         int64_t(kept.size() + junk.size() + tail.size()), int64_t(kept.size() + tail.size())},
        {"the short last block past the limit", kept + junk + tail, kept + tail,
         int64_t(kept.size() + junk.size()), int64_t(kept.size())},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        write_file(dir.file("old"), c.old_content);
        const std::string bytes = index_bytes(c.new_content);
        kvu_block_index index;
        ASSERT_EQ(parse_for(bytes, c.new_content, &index), 1);
        kvu_delta_plan plan;
        ASSERT_EQ(kvu_delta_plan_make(&index, dir.file("old").c_str(), c.limit, &plan), 1);
        EXPECT_EQ(plan.reused_bytes, c.reused);
        EXPECT_EQ(assemble(plan, c.old_content, c.new_content), c.new_content);
        for (int32_t i = 0; i < plan.count; i++) {
            if (c.limit >= 0 && plan.segments[i].source_offset >= 0) {
                EXPECT_LE(plan.segments[i].source_offset + plan.segments[i].length, c.limit);
            }
        }
        kvu_delta_plan_free(&plan);
        kvu_block_index_free(&index);
    }

#ifndef _WIN32
    write_file(dir.file("padded"), kept);
    ASSERT_EQ(truncate(dir.file("padded").c_str(), int64_t(20) << 30), 0);
    const std::string bytes = index_bytes(kept);
    kvu_block_index index;
    ASSERT_EQ(parse_for(bytes, kept, &index), 1);
    kvu_delta_plan plan;
    ASSERT_EQ(kvu_delta_plan_make(&index, dir.file("padded").c_str(), int64_t(kept.size()), &plan),
              1);
    EXPECT_EQ(plan.reused_bytes, int64_t(kept.size()));
    EXPECT_LE(plan.search_cost, KVU_DELTA_SEARCH_PASSES * int64_t(kept.size()) + 17 * int64_t(B));
    kvu_delta_plan_free(&plan);
    kvu_block_index_free(&index);
#endif
}

TEST(DeltaPlan, OldFileThatCannotBeReadGivesNoPlan) {
    temp_dir dir;
    const std::string content = random_bytes(4 * B, 6);
    const std::string bytes = index_bytes(content);
    kvu_block_index index;
    ASSERT_EQ(parse_for(bytes, content, &index), 1);
    write_file(dir.file("real"), content);
    std::vector<std::string> refused = {dir.file("missing"), dir.path};
#ifndef _WIN32
    /* A planted link (even to the very file), a FIFO nobody writes, a device. */
    ASSERT_EQ(symlink(dir.file("real").c_str(), dir.file("link").c_str()), 0);
    ASSERT_EQ(mkfifo(dir.file("fifo").c_str(), 0600), 0);
    refused.push_back(dir.file("link"));
    refused.push_back(dir.file("fifo"));
    refused.push_back("/dev/zero");
#endif
    for (const std::string &path : refused) {
        SCOPED_TRACE(path);
        kvu_delta_plan plan;
        memset(&plan, 0x5a, sizeof plan);
        EXPECT_EQ(kvu_delta_plan_make(&index, path.c_str(), -1, &plan), 0);
        EXPECT_EQ(plan.segments, nullptr);
        EXPECT_EQ(plan.count, 0);
    }
    kvu_delta_plan plan;
    ASSERT_EQ(kvu_delta_plan_make(&index, dir.file("real").c_str(), -1, &plan), 1);
    EXPECT_EQ(plan.reused_bytes, int64_t(content.size()));
    kvu_delta_plan_free(&plan);
    kvu_block_index_free(&index);
}

} // namespace
