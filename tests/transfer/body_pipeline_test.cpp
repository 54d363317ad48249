/* kvu_body_pipeline: the file it writes holds the body byte for byte and its
 * digest equals OpenSSL's one-shot SHA-256, for bodies that end anywhere
 * around chunk and ring boundaries, fed in blocks of any size, across several
 * bodies of one object; a failing disk is reported, never taken for done. */
#include "transfer/body_pipeline.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <openssl/evp.h>
#include <string>
#include <thread>
#include <vector>
#ifndef _WIN32
#include <unistd.h>
#endif

#include "tests/common/test_util.h"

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
    for (int i = 0; i < KVU_BODY_DIGEST_SIZE; i++) {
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

/* Feeds bytes in blocks of block bytes (the last one shorter), with the
 * output attached when out is set, and finishes; the digest's hex. */
std::string streamed(kvu_body_pipeline &p, const std::vector<char> &bytes, size_t block,
                     FILE *out = nullptr) {
    EXPECT_EQ(p.begin(1), 1);
    if (out != nullptr) {
        EXPECT_EQ(p.attach_output(out), 1);
    }
    for (size_t at = 0; at < bytes.size(); at += block) {
        size_t n = bytes.size() - at < block ? bytes.size() - at : block;
        EXPECT_EQ(p.add(bytes.data() + at, n), 1);
    }
    unsigned char digest[KVU_BODY_DIGEST_SIZE];
    EXPECT_EQ(p.finish(digest), kvu_body_done);
    EXPECT_EQ(p.active(), 0);
    return hex(digest);
}

const size_t CHUNK = KVU_BODY_CHUNK_SIZE;
const size_t RING = size_t(KVU_BODY_CHUNK_COUNT) * KVU_BODY_CHUNK_SIZE;

} // namespace

TEST(BodyPipeline, WritesAndDigestsEveryByteWhereverTheBodyEndsAndHoweverItIsCut) {
    struct {
        size_t length;
        size_t block;
    } cases[] = {
        {0, 8192},                 /* empty body: never reaches the workers */
        {1, 1},                    /* one byte, handled on the caller's thread */
        {CHUNK - 1, 8192},         /* one short of the first hand-over */
        {CHUNK, 8192},             /* exactly one chunk: handed over, nothing left */
        {CHUNK + 1, 7919},         /* blocks that straddle the chunk edge */
        {RING, 65536},             /* every chunk of the ring in flight at once */
        {2 * RING + 17, 8192},     /* the ring wraps twice, an unaligned tail */
        {RING + CHUNK, 3 * CHUNK}, /* blocks longer than a chunk */
    };
    temp_dir dir;
    kvu_body_pipeline p; /* one object, one pair of workers, for every body */
    unsigned seed = 1;
    for (const auto &c : cases) {
        std::vector<char> bytes = pattern(c.length, seed++);
        std::string path = dir.file("body");
        FILE *out = fopen(path.c_str(), "wb");
        ASSERT_NE(out, nullptr);
        EXPECT_EQ(streamed(p, bytes, c.block, out), one_shot(bytes))
            << c.length << " bytes in blocks of " << c.block;
        EXPECT_EQ(fclose(out), 0);
        EXPECT_TRUE(read_file(path) == std::string(bytes.begin(), bytes.end()))
            << c.length << " bytes in blocks of " << c.block;
        /* The same body digested without an output. */
        EXPECT_EQ(streamed(p, bytes, c.block), one_shot(bytes)) << c.length;
    }
}

TEST(BodyPipeline, WritesFromTheStreamsPositionOnInAFileOpenedForAppending) {
    temp_dir dir;
    std::string path = dir.file("partial");
    write_file(path, "kept head ");
    FILE *out = fopen(path.c_str(), "ab");
    ASSERT_NE(out, nullptr);
    std::vector<char> bytes = pattern(CHUNK + 100, 3);
    kvu_body_pipeline p;
    streamed(p, bytes, 8192, out);
    fclose(out);
    EXPECT_TRUE(read_file(path) == "kept head " + std::string(bytes.begin(), bytes.end()));
}

TEST(BodyPipeline, ABodyAbandonedWithChunksInFlightLeavesTheNextOneExact) {
    kvu_body_pipeline p;
    std::vector<char> dropped = pattern(RING + CHUNK / 2, 7);
    ASSERT_EQ(p.begin(1), 1);
    ASSERT_EQ(p.add(dropped.data(), dropped.size()), 1);
    p.abandon();
    EXPECT_EQ(p.active(), 0);
    std::vector<char> kept = pattern(2 * CHUNK + 5, 8);
    EXPECT_EQ(streamed(p, kept, 4096), one_shot(kept));
    /* begin() on an open body drops it the same way. */
    ASSERT_EQ(p.begin(1), 1);
    ASSERT_EQ(p.add(dropped.data(), dropped.size()), 1);
    EXPECT_EQ(streamed(p, kept, 8192), one_shot(kept));
}

TEST(BodyPipeline, AFullDiskFailsTheBodyWithItsErrorWhetherTheWorkersOrFinishMetIt) {
    /* Writes to /dev/full fail with ENOSPC. */
    FILE *full = fopen("/dev/full", "wb");
    if (full == nullptr)
        GTEST_SKIP() << "no /dev/full on this system";
    for (size_t length : {size_t(100), 3 * RING}) {
        kvu_body_pipeline p;
        ASSERT_EQ(p.begin(1), 1);
        ASSERT_EQ(p.attach_output(full), 1);
        std::vector<char> bytes = pattern(length, 5);
        int32_t taken = 1;
        for (size_t at = 0; at < length && taken; at += 8192)
            taken = p.add(bytes.data() + at, length - at < 8192 ? length - at : 8192);
        if (length > RING) {
            EXPECT_EQ(taken, 0) << "add() goes on after the writer failed";
        }
        unsigned char digest[KVU_BODY_DIGEST_SIZE];
        int os_error = 0;
        EXPECT_EQ(p.finish(digest, &os_error), kvu_body_write_failed) << length;
#ifdef _WIN32
        EXPECT_EQ(os_error, 112) << length; /* ERROR_DISK_FULL, as Wine maps /dev/full */
#else
        EXPECT_EQ(os_error, ENOSPC) << length;
#endif
    }
    fclose(full);
}

#ifndef _WIN32
/* The flusher's failures count as failed writes: a pipe takes every byte
 * but refuses to be flushed (EINVAL), so only the flusher can fail here. */
TEST(BodyPipeline, AFlushTheFileRefusesFailsTheBody) {
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    std::thread reader([&ends] {
        char sink[65536];
        while (read(ends[0], sink, sizeof sink) > 0) {
        }
    });
    FILE *out = fdopen(ends[1], "wb");
    ASSERT_NE(out, nullptr);
    kvu_body_pipeline p;
    ASSERT_EQ(p.begin(1), 1);
    ASSERT_EQ(p.attach_output(out), 1);
    std::vector<char> bytes = pattern(CHUNK, 9);
    int32_t taken = 1;
    for (int i = 0; i < 16 * KVU_BODY_FLUSH_STEP / KVU_BODY_CHUNK_SIZE && taken; i++)
        taken = p.add(bytes.data(), bytes.size());
    EXPECT_EQ(taken, 0) << "add() goes on after a flush failed";
    unsigned char digest[KVU_BODY_DIGEST_SIZE];
    int os_error = 0;
    EXPECT_EQ(p.finish(digest, &os_error), kvu_body_write_failed);
    EXPECT_EQ(os_error, EINVAL);
    fclose(out);
    reader.join();
}
#endif

TEST(BodyPipeline, RefusesBlocksAndAnOutputOutsideAnOpenBody) {
    kvu_body_pipeline p;
    unsigned char digest[KVU_BODY_DIGEST_SIZE];
    EXPECT_EQ(p.add("x", 1), 0);
    EXPECT_EQ(p.attach_output(stdout), 0);
    EXPECT_NE(p.finish(digest), kvu_body_done);
    std::vector<char> bytes = pattern(CHUNK + 3, 9);
    streamed(p, bytes, 8192);
    EXPECT_EQ(p.add("x", 1), 0); /* finished: closed until the next begin() */
    EXPECT_NE(p.finish(digest), kvu_body_done);
}
