/*
 * The block index: what the builder writes is what the parser accepts, for
 * every shape of file size against block size and however the bytes are
 * fed; the weak sum composes over any split (the matcher rolls it); and a
 * table of damaged, forged and foreign indexes, each of which must be
 * refused with the index left empty.
 */
#include "tests/common/test_util.h"
#include "transfer/block_index.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <string>

namespace {

// The smallest block size keeps the test files small. The forged headers further down spell this
// size out as 4096, so the two must change together.
const int32_t B = KVU_BLOCK_SIZE_MIN;

// The pointer borrows the string's buffer, so the string must outlive the call that uses it.
const unsigned char *u(const std::string &s) {
    return reinterpret_cast<const unsigned char *>(s.data());
}

/* Builds the index of content, fed in pieces of at most piece bytes. */
std::string build(const std::string &content, int32_t block_size, size_t piece) {
    // The checks here are EXPECT, since ASSERT returns without a value and cannot be used in a
    // function that returns a string.
    kvu_block_index_builder b;
    EXPECT_EQ(kvu_block_index_builder_start(&b, block_size), 1);
    // piece must not be 0, or the loop never advances. Empty content adds nothing, so the builder
    // goes straight from start to finish.
    for (size_t at = 0; at < content.size(); at += piece)
        EXPECT_EQ(
            kvu_block_index_builder_add(&b, u(content) + at, std::min(piece, content.size() - at)),
            1);
    unsigned char *out = nullptr;
    size_t size = 0;
    EXPECT_EQ(kvu_block_index_builder_finish(&b, sha256_hex(content).c_str(), &out, &size), 1);
    // The records are binary and may hold zero bytes, so the copy goes by size and not by a
    // terminator. The buffer belongs to the caller and is released with free.
    std::string index(reinterpret_cast<char *>(out), size);
    free(out);
    return index;
}

// The state expected both after a refused parse and after a free. block_size is not looked at.
bool is_empty(const kvu_block_index &index) {
    return index.weak == nullptr && index.strong == nullptr && index.block_count == 0 &&
           index.file_size == 0 && index.sha256_hex[0] == '\0';
}

TEST(BlockIndex, BuiltIndexParsesAndDescribesEveryBlock) {
    // With 4096-byte blocks these sizes give 0, 1, 1, 1, 2 and 4 blocks: no block, a short one, a
    // full one, and full ones with a short tail.
    const size_t sizes[] = {0, 1, size_t(B) - 1, size_t(B), size_t(B) + 1, 3 * size_t(B) + 7};
    for (size_t size : sizes) {
        SCOPED_TRACE(size);
        std::string content = random_bytes(size, uint32_t(size) + 1);
        // The extra 1 keeps the piece size above zero for empty content, while any other content
        // still goes in as a single piece.
        std::string whole = build(content, B, content.size() + 1);
        /* Pieces that cut blocks and the eight-byte steps of the sum anywhere. */
        for (size_t piece : {size_t(1), size_t(7), size_t(4099)})
            EXPECT_EQ(build(content, B, piece), whole) << "piece " << piece;

        kvu_block_index index;
        ASSERT_EQ(kvu_block_index_parse(u(whole), whole.size(), int64_t(size),
                                        sha256_hex(content).c_str(), &index),
                  1);
        EXPECT_EQ(index.file_size, int64_t(size));
        EXPECT_EQ(index.block_size, B);
        // Rounds up, so a short tail counts as a block: 12295 bytes give (12295 + 4095) / 4096 =
        // 4, and an empty file gives 0. It must hold before the loop below uses the count to read
        // the arrays.
        ASSERT_EQ(index.block_count, int32_t((size + B - 1) / B));
        EXPECT_EQ(std::string(index.sha256_hex), sha256_hex(content));
        for (int32_t i = 0; i < index.block_count; i++) {
            std::string block = content.substr(size_t(i) * B, size_t(kvu_block_length(&index, i)));
            EXPECT_EQ(index.weak[i], kvu_block_weak_sum(u(block), block.size())) << i;
            std::string strong = sha256_hex(block);
            char hex[2 * KVU_BLOCK_STRONG_SIZE + 1];
            for (int k = 0; k < KVU_BLOCK_STRONG_SIZE; k++)
                snprintf(hex + 2 * k, 3, "%02x", index.strong[i * KVU_BLOCK_STRONG_SIZE + k]);
            // The strong sum is the leading KVU_BLOCK_STRONG_SIZE bytes of the block's SHA-256,
            // hence twice as many hex digits.
            EXPECT_EQ(std::string(hex), strong.substr(0, 2 * KVU_BLOCK_STRONG_SIZE)) << i;
        }
        kvu_block_index_free(&index);
        EXPECT_TRUE(is_empty(index));
    }
}

TEST(BlockIndex, WeakSumComposesAndRollsOverAnySplit) {
    std::string bytes = random_bytes(300, 7);
    uint64_t whole = kvu_block_weak_extend(0, u(bytes), bytes.size());
    // Cuts 0 and 300 leave one side empty, so extending by no bytes must keep the state. Cut 13 is
    // no multiple of eight, and 299 leaves a single byte.
    for (size_t cut : {size_t(0), size_t(1), size_t(8), size_t(13), size_t(299), size_t(300)}) {
        uint64_t a = kvu_block_weak_extend(0, u(bytes), cut);
        EXPECT_EQ(kvu_block_weak_extend(a, u(bytes) + cut, bytes.size() - cut), whole) << cut;
    }
    /* Rolling a 64-byte window one byte on gives the sum of the next window. */
    const size_t n = 64;
    // The multiplier to the power n, modulo 2^64 through unsigned wrap-around.
    uint64_t m_n = 1;
    for (size_t i = 0; i < n; i++)
        m_n *= KVU_BLOCK_WEAK_MULTIPLIER;
    uint64_t state = kvu_block_weak_extend(0, u(bytes), n);
    for (size_t p = 0; p + n < bytes.size(); p++) {
        // Multiplying moves each byte of the window up one power, so the oldest byte's term, which
        // carried power n - 1, now carries n. Subtracting its table value times m_n removes
        // exactly that term, and the new byte enters at power 0.
        state = state * KVU_BLOCK_WEAK_MULTIPLIER + kvu_block_weak_table(u(bytes)[p + n]) -
                kvu_block_weak_table(u(bytes)[p]) * m_n;
        // The state is carried from step to step, so one wrong step would spoil the later ones;
        // ASSERT stops at the first.
        ASSERT_EQ(state, kvu_block_weak_extend(0, u(bytes) + p + 1, n)) << p;
    }
    /* Order matters: a sum of the bytes alone would not see a swap. */
    std::string swapped = bytes;
    // Both positions lie within the first n bytes, which are the ones summed below.
    std::swap(swapped[10], swapped[20]);
    EXPECT_NE(kvu_block_weak_sum(u(swapped), n), kvu_block_weak_sum(u(bytes), n));
}

/* Index text with the header fields given, and records as the count says. */
std::string forge(const std::string &magic, const std::string &header, size_t records) {
    // The records are filler, which the parser cannot tell from real ones because it is never
    // given the file's content. A forged case therefore has to be refused for its header or its
    // length.
    return magic + "\n" + header + "\n" + std::string(records * KVU_BLOCK_RECORD_SIZE, 'r');
}

TEST(BlockIndex, RefusesDamagedForgedAndForeignIndexes) {
    // 12293 bytes make three full blocks and one of 5 bytes, which is why the headers below say
    // "4096 4" wherever those fields are not the ones being damaged.
    const std::string content = random_bytes(3 * size_t(B) + 5, 99);
    const std::string sha = sha256_hex(content);
    const std::string good = build(content, B, 1000);
    const std::string size = std::to_string(content.size());
    const std::string other_sha = sha256_hex("other");
    const std::string m = KVU_BLOCK_INDEX_MAGIC;
    std::string upper_sha = sha;
    for (char &c : upper_sha)
        c = char(toupper((unsigned char)c));

    struct bad_case {
        const char *what;
        std::string bytes;
    };
    // Most rows spoil one thing and keep the rest consistent: the counts 3 and 5 come with 3 and 5
    // records, so the length does not give them away. 99999999999999999999 does not fit in 64
    // bits, while 922337203685477581 does and has to be caught after it is read. The cut header
    // ends right after " 4096 4", without digest or line end.
    const bad_case cases[] = {
        {"empty", ""},
        {"magic only", m + "\n"},
        {"another version", forge("vellmora-block-index-v2", size + " 4096 4 " + sha, 4)},
        {"magic without line end", m},
        {"other file size", forge(m, std::to_string(content.size() + 1) + " 4096 4 " + sha, 4)},
        {"other version of the file", forge(m, size + " 4096 4 " + other_sha, 4)},
        {"upper-case digest", forge(m, size + " 4096 4 " + upper_sha, 4)},
        {"short digest", forge(m, size + " 4096 4 " + sha.substr(1), 4)},
        {"leading zero", forge(m, "0" + size + " 4096 4 " + sha, 4)},
        {"sign", forge(m, "+" + size + " 4096 4 " + sha, 4)},
        {"two blanks", forge(m, size + "  4096 4 " + sha, 4)},
        {"block size too small", forge(m, size + " 4095 4 " + sha, 4)},
        {"block size zero", forge(m, size + " 0 0 " + sha, 0)},
        {"block size too large",
         forge(m, size + " " + std::to_string(KVU_BLOCK_SIZE_MAX + 1) + " 1 " + sha, 1)},
        {"count too small", forge(m, size + " 4096 3 " + sha, 3)},
        {"count too large", forge(m, size + " 4096 5 " + sha, 5)},
        {"count overflowing", forge(m, size + " 4096 99999999999999999999 " + sha, 4)},
        {"count wrapping", forge(m, size + " 4096 922337203685477581 " + sha, 4)},
        {"records cut short", good.substr(0, good.size() - 1)},
        {"a byte too many", good + "x"},
        {"header line cut", good.substr(0, m.size() + 1 + size.size() + 7)},
        {"larger than the bound",
         good + std::string(KVU_BLOCK_INDEX_MAX_BYTES + 1 - good.size(), 'x')},
    };
    for (const bad_case &c : cases) {
        SCOPED_TRACE(c.what);
        kvu_block_index index;
        // Filled with junk so that the emptiness checked below must come from the parser and not
        // from memory that happened to be zero.
        memset(&index, 0x5a, sizeof index);
        EXPECT_EQ(kvu_block_index_parse(u(c.bytes), c.bytes.size(), int64_t(content.size()),
                                        sha.c_str(), &index),
                  0);
        EXPECT_TRUE(is_empty(index));
    }
    /* The good one, against records it does not describe. */
    kvu_block_index index;
    // Success here shows that the refusals above come from the damage and not from the index it
    // was applied to.
    EXPECT_EQ(
        kvu_block_index_parse(u(good), good.size(), int64_t(content.size()), sha.c_str(), &index),
        1);
    // The index is reused below, and a refused parse empties it, so the arrays must be released
    // first.
    kvu_block_index_free(&index);
    // One byte less still makes four blocks, so the count fits and only the file size differs.
    EXPECT_EQ(kvu_block_index_parse(u(good), good.size(), int64_t(content.size()) - 1, sha.c_str(),
                                    &index),
              0);
    EXPECT_EQ(kvu_block_index_parse(u(good), good.size(), int64_t(content.size()),
                                    other_sha.c_str(), &index),
              0);
    EXPECT_EQ(
        kvu_block_index_parse(u(good), good.size(), int64_t(content.size()), "0123abc", &index), 0);
    EXPECT_TRUE(is_empty(index));
}

TEST(BlockIndex, BuilderRefusesBadBlockSizesAndIndexesPastTheBound) {
    kvu_block_index_builder b;
    EXPECT_EQ(kvu_block_index_builder_start(&b, KVU_BLOCK_SIZE_MIN - 1), 0);
    EXPECT_EQ(kvu_block_index_builder_start(&b, KVU_BLOCK_SIZE_MAX + 1), 0);

    /* One block more than the bound's room, at the smallest block size. */
    ASSERT_EQ(kvu_block_index_builder_start(&b, KVU_BLOCK_SIZE_MIN), 1);
    std::string block(KVU_BLOCK_SIZE_MIN, '\0');
    const int32_t room = KVU_BLOCK_INDEX_MAX_BYTES / KVU_BLOCK_RECORD_SIZE;
    int32_t accepted = 0;
    // The limit on accepted ends the loop after room + 1 blocks even if the builder never refuses,
    // and the check below then fails.
    while (accepted <= room && kvu_block_index_builder_add(&b, u(block), block.size()))
        accepted++;
    EXPECT_LE(accepted, room);
    EXPECT_GT(accepted, room - 16); /* only the header's room is held back */
    // Non-null and non-zero beforehand, so finish has to clear both outputs itself when it
    // refuses.
    unsigned char *out = reinterpret_cast<unsigned char *>(1);
    size_t size = 1;
    EXPECT_EQ(kvu_block_index_builder_finish(&b, sha256_hex("x").c_str(), &out, &size), 0);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(size, 0u);

    /* A digest that is not a SHA-256 makes no index. */
    ASSERT_EQ(kvu_block_index_builder_start(&b, KVU_BLOCK_SIZE_MIN), 1);
    // No content was added, which is allowed: the empty file in the first test builds. The digest
    // alone is the reason to refuse.
    EXPECT_EQ(kvu_block_index_builder_finish(&b, "not a digest", &out, &size), 0);
}

TEST(BlockIndex, BuildFromStreamEqualsBuilder) {
    std::string content = random_bytes(5 * size_t(B) + 321, 5);
    FILE *f = tmpfile();
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(fwrite(content.data(), 1, content.size(), f), content.size());
    // Writing left the position at the end of the file; the build has to read from the start.
    rewind(f);
    unsigned char *out = nullptr;
    size_t size = 0;
    ASSERT_EQ(kvu_block_index_build(f, B, sha256_hex(content).c_str(), &out, &size), 1);
    fclose(f);
    // The content is 20801 bytes, five full blocks and a tail of 321, and the two indexes must
    // agree byte for byte.
    EXPECT_EQ(std::string(reinterpret_cast<char *>(out), size), build(content, B, 4096));
    free(out);
}

} // namespace
