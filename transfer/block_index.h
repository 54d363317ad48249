/*
 * The block index of a large served file: what a launcher holding an older
 * version needs to find, anywhere in that old file, the blocks of the new
 * version it already has (delta_plan.h), so that it fetches only the rest.
 *
 * The publisher writes it beside the file as "<file name>.vellmora-blocks".
 * Format (binary after two text lines; numbers decimal, no leading zeros):
 *
 *   vellmora-block-index-v1\n
 *   <file size> <block size> <block count> <file SHA-256, 64 lowercase hex>\n
 *   block count records of KVU_BLOCK_RECORD_SIZE bytes, in file order:
 *     weak sum  4 bytes, big-endian (kvu_block_weak_sum of the block)
 *     strong   16 bytes (the first 16 bytes of the block's SHA-256)
 *
 * Block i covers [i * block size, min((i + 1) * block size, file size)), so
 * only the last block may be shorter. The size and SHA-256 in the header tie
 * the index to one version of the file: an index for another version is
 * refused. The index carries no signature: a forged one can only make the
 * launcher fetch more, or assemble a file that fails the whole-file SHA-256
 * of the signed list (after which the caller downloads the file in full).
 *
 * Why binary: 20 bytes a block against 73 for hex text; a 2 GiB file at the
 * chosen block size is 640 KiB of index instead of 2.3 MiB.
 *
 * Block size: see KVU_BLOCK_SIZE.
 *
 * The weak sum is a polynomial hash over a byte table (mod 2^64, the high
 * 32 bits kept), so it can be rolled one byte at a time over the old file;
 * the strong digest confirms every weak hit.
 */
#ifndef VELLMORA_TRANSFER_BLOCK_INDEX_H
#define VELLMORA_TRANSFER_BLOCK_INDEX_H

#include <cstddef>
#include <cstdint>
#include <cstdio>

enum {
    /* Smaller files are always fetched whole: a second request and a read
     * of the old file cost more than the few megabytes they could save. */
    KVU_BLOCK_INDEX_MIN_FILE_SIZE = 4 * 1024 * 1024,
    /* Largest index accepted (and written): 2 MiB holds 104857 blocks, a
     * 2 GiB file at 64 KiB blocks needs 32768. */
    KVU_BLOCK_INDEX_MAX_BYTES = 2 * 1024 * 1024,
    /* The publisher's block size. A change of n contiguous bytes costs at
     * most n + 2 blocks of fetch; the index is 20 bytes a block (320 KiB
     * for 1 GiB). Measured with bench/block_index_bench.cpp on a 1 GiB file
     * (index included in the fetched share): 1 MiB changed in place or
     * inserted near the start fetches 0.13% at 64 KiB (0.22% at 16 KiB,
     * 0.10% at 1 MiB); 64 changes of 100 bytes spread over the file fetch
     * 0.72% at 64 KiB but 2.8% at 256 KiB and 11% at 1 MiB; smaller blocks
     * gain little there (0.30% at 16 KiB), double the index and slow the
     * plan of an unrelated old file (7.3 s at 16 KiB, 3.0 s at 64 KiB).
     * Building the index costs 1.36 to 1.42 x the file's SHA-256 (the block
     * digests are the bulk; the rolling sums 0.3 x), whatever the block
     * size. */
    KVU_BLOCK_SIZE = 64 * 1024,
    /* Sane bounds of a block size read from an index. */
    KVU_BLOCK_SIZE_MIN = 4 * 1024,
    KVU_BLOCK_SIZE_MAX = 4 * 1024 * 1024, /* the matcher holds about four blocks of the old file */
    KVU_BLOCK_STRONG_SIZE = 16,
    KVU_BLOCK_RECORD_SIZE = 4 + KVU_BLOCK_STRONG_SIZE,
};

/* The index's first line, without its line feed. */
#define KVU_BLOCK_INDEX_MAGIC "vellmora-block-index-v1"
/* Suffix of the index file beside the file it describes. */
#define KVU_BLOCK_INDEX_SUFFIX ".vellmora-blocks"

/* A parsed index; all zero / null when empty. Owns weak and strong. */
struct kvu_block_index {
    int64_t file_size;     /* bytes of the file described */
    int32_t block_size;    /* bytes, KVU_BLOCK_SIZE_MIN..KVU_BLOCK_SIZE_MAX */
    int32_t block_count;   /* ceil(file_size / block_size) */
    uint32_t *weak;        /* block_count weak sums */
    unsigned char *strong; /* block_count * KVU_BLOCK_STRONG_SIZE bytes */
    char sha256_hex[65];   /* the whole file's SHA-256, lowercase hex */
};

/* Bytes of block i of index (the last one may be short). */
int64_t kvu_block_length(const kvu_block_index *index, int32_t i);

/*
 * Parses and validates an index fetched from the server (untrusted; at most
 * KVU_BLOCK_INDEX_MAX_BYTES). 1 when it is well formed AND describes exactly
 * the file of this record (file_size, sha256_hex: 64 lowercase hex); else 0
 * with a level-2 diagnostic, *index left empty.
 */
int32_t kvu_block_index_parse(const unsigned char *bytes, size_t size, int64_t file_size,
                              const char *sha256_hex, kvu_block_index *index);
/* Releases what the index owns and leaves it empty; an empty one is fine. */
void kvu_block_index_free(kvu_block_index *index);

/*
 * The weak sum: state = sum of T[b_i] * M^(n-1-i) mod 2^64 over the n bytes,
 * weak = state >> 32. kvu_block_weak_extend continues a state over more
 * bytes (state of a + b = extend(state of a, b)); start from 0.
 */
uint64_t kvu_block_weak_extend(uint64_t state, const unsigned char *bytes, size_t n);
inline uint32_t kvu_block_weak_of(uint64_t state) {
    return uint32_t(state >> 32);
}
uint32_t kvu_block_weak_sum(const unsigned char *bytes, size_t n);
/* The byte table and multiplier the sum uses, for rolling it (delta_plan). */
uint64_t kvu_block_weak_table(unsigned char byte);
enum : uint64_t { KVU_BLOCK_WEAK_MULTIPLIER = 0x9e3779b97f4a7c15ull };

/*
 * Builds an index from bytes fed in order, without keeping them: the
 * publisher feeds the bytes it copies and hashes anyway. Memory is the
 * records only (bounded by KVU_BLOCK_INDEX_MAX_BYTES).
 */
struct kvu_block_index_builder {
    int32_t block_size;
    int64_t bytes_seen;      /* total bytes fed */
    int64_t block_bytes;     /* bytes of the current block fed so far */
    uint64_t weak_state;     /* of the current block */
    void *digest;            /* EVP_MD_CTX of the current block */
    unsigned char *records;  /* finished records */
    size_t records_size;     /* bytes used */
    size_t records_capacity; /* bytes allocated */
    int32_t failed;          /* memory short, digest failure or index too large */
};
/* 1 when ready; block_size within the sane bounds. */
int32_t kvu_block_index_builder_start(kvu_block_index_builder *b, int32_t block_size);
/* Feeds the next n bytes; 1 ok, 0 once the build has failed. */
int32_t kvu_block_index_builder_add(kvu_block_index_builder *b, const unsigned char *bytes,
                                    size_t n);
/*
 * Ends the build: *out (malloc'd, the caller frees it with free()) and
 * *out_size get the whole index file for the bytes fed, whose SHA-256 is
 * sha256_hex (the caller computed it over the same bytes). 1 ok, else 0.
 * The builder is released either way.
 */
int32_t kvu_block_index_builder_finish(kvu_block_index_builder *b, const char *sha256_hex,
                                       unsigned char **out, size_t *out_size);
void kvu_block_index_builder_free(kvu_block_index_builder *b);

/* Reads stream to its end and builds its index as above. 1 ok, else 0. */
int32_t kvu_block_index_build(FILE *stream, int32_t block_size, const char *sha256_hex,
                              unsigned char **out, size_t *out_size);

#endif
