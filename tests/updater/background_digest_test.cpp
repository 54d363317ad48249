/* kvu_background_digest: the threaded digest equals OpenSSL's one-shot
 * SHA-256 for streams that end anywhere around chunk and ring boundaries, fed
 * in blocks of any size, across several streams of one object. */
#include "updater/background_digest.h"

#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <string>
#include <vector>

namespace {

std::vector<char> pattern(size_t length, unsigned seed) {
    std::vector<char> bytes(length);
    uint32_t x = seed * 2654435761u + 1;
    for (char &c : bytes) {
        x = x * 1103515245u + 12345u;
        c = char(x >> 24);
    }
    return bytes;
}

std::string hex(const unsigned char *digest) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (int i = 0; i < KVU_DIGEST_SIZE; i++) {
        out += digits[digest[i] >> 4];
        out += digits[digest[i] & 15];
    }
    return out;
}

std::string one_shot(const std::vector<char> &bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EXPECT_EQ(EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr), 1);
    return hex(digest);
}

/* Feeds bytes in blocks of block bytes (the last one shorter) and finishes. */
std::string streamed(kvu_background_digest &d, const std::vector<char> &bytes, size_t block) {
    EXPECT_EQ(d.begin(), 1);
    for (size_t at = 0; at < bytes.size(); at += block) {
        size_t n = bytes.size() - at < block ? bytes.size() - at : block;
        EXPECT_EQ(d.add(bytes.data() + at, n), 1);
    }
    unsigned char digest[KVU_DIGEST_SIZE];
    EXPECT_EQ(d.finish(digest), 1);
    EXPECT_EQ(d.active(), 0);
    return hex(digest);
}

const size_t CHUNK = KVU_DIGEST_CHUNK_SIZE;
const size_t RING = size_t(KVU_DIGEST_CHUNK_COUNT) * KVU_DIGEST_CHUNK_SIZE;

} // namespace

TEST(BackgroundDigest, EqualsOneShotDigestWhereverTheStreamEndsAndHoweverItIsCut) {
    struct {
        size_t length;
        size_t block;
    } cases[] = {
        {0, 8192},                  /* empty stream: never reaches the worker */
        {1, 1},                     /* one byte, digested on the caller's thread */
        {CHUNK - 1, 8192},          /* one short of the first hand-over */
        {CHUNK, 8192},              /* exactly one chunk: handed over, nothing left */
        {CHUNK + 1, 7919},          /* blocks that straddle the chunk edge */
        {RING, 65536},              /* every chunk of the ring in flight at once */
        {3 * RING + 17, 8192},      /* the ring wraps three times */
        {2 * RING + CHUNK, 300000}, /* blocks longer than a chunk */
    };
    kvu_background_digest d; /* one object, one worker, for every stream */
    unsigned seed = 1;
    for (const auto &c : cases) {
        std::vector<char> bytes = pattern(c.length, seed++);
        EXPECT_EQ(streamed(d, bytes, c.block), one_shot(bytes))
            << c.length << " bytes in blocks of " << c.block;
    }
}

TEST(BackgroundDigest, AStreamAbandonedWithChunksInFlightLeavesTheNextOneExact) {
    kvu_background_digest d;
    std::vector<char> dropped = pattern(RING + CHUNK / 2, 7);
    ASSERT_EQ(d.begin(), 1);
    ASSERT_EQ(d.add(dropped.data(), dropped.size()), 1);
    d.abandon();
    EXPECT_EQ(d.active(), 0);
    std::vector<char> kept = pattern(2 * CHUNK + 5, 8);
    EXPECT_EQ(streamed(d, kept, 4096), one_shot(kept));
    /* begin() on an open stream drops it the same way. */
    ASSERT_EQ(d.begin(), 1);
    ASSERT_EQ(d.add(dropped.data(), dropped.size()), 1);
    EXPECT_EQ(streamed(d, kept, 8192), one_shot(kept));
}

TEST(BackgroundDigest, RefusesBlocksAndDigestOutsideAStream) {
    kvu_background_digest d;
    unsigned char digest[KVU_DIGEST_SIZE];
    EXPECT_EQ(d.add("x", 1), 0);
    EXPECT_EQ(d.finish(digest), 0);
    std::vector<char> bytes = pattern(CHUNK + 3, 9);
    streamed(d, bytes, 8192);
    EXPECT_EQ(d.add("x", 1), 0); /* finished: closed until the next begin() */
    EXPECT_EQ(d.finish(digest), 0);
}
