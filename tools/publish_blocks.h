/*
 * Block indexes beside the large served files (transfer/block_index.h): for
 * every listed file of at least KVU_BLOCK_INDEX_MIN_FILE_SIZE bytes the
 * document root holds "<name>.vellmora-blocks", so a launcher with an older
 * version fetches only the blocks it lacks.
 *
 * An index goes through the same safe path as a served file: an exclusive,
 * no-follow temporary beside its target, staged with the copies
 * (publish_incremental.h) and made durable and renamed with them, before
 * the list. A copied file's index is built from the very bytes copied and
 * hashed, in the same pass. A kept file keeps its index when that index
 * reads back for the file's size and SHA-256; otherwise it is built from
 * the served file, whose bytes must hash to the listed SHA-256.
 *
 * An index is a hint: a missing or wrong one costs players downloads, never
 * a wrong file, so --verify reports index trouble as warnings.
 */
#ifndef VELLMORA_TOOLS_PUBLISH_BLOCKS_H
#define VELLMORA_TOOLS_PUBLISH_BLOCKS_H

#include <cstdint>
#include <string>
#include <vector>

#include "transfer/block_index.h"

struct publish_tally;

/* True when a file of size bytes is served with a block index. */
inline bool needs_block_index(uint64_t size) {
    return size >= uint64_t(KVU_BLOCK_INDEX_MIN_FILE_SIZE);
}

/* Index of one file fed while it is copied; inactive for small files. */
struct index_feed {
    kvu_block_index_builder builder;
    bool active = false;
};

/* Starts feeding when a file of expected_size bytes needs an index. */
void index_feed_start(index_feed *feed, uint64_t expected_size);
void index_feed_add(index_feed *feed, const unsigned char *bytes, size_t n);
/* Releases an unfinished feed. */
void index_feed_drop(index_feed *feed);

/*
 * After target's copy was staged with size bytes of SHA-256 sha256_hex:
 * stages the index built by the feed (or, when the file grew past the
 * threshold while copied, one read back from temporary). Small files need
 * none. 1 ok; 0 after a message.
 */
int stage_copied_index(index_feed *feed, const std::string &temporary, const std::string &target,
                       uint64_t size, const char *sha256_hex, publish_tally *tally);

/*
 * For a kept target of size bytes and SHA-256 sha256_hex: keeps a valid
 * index beside it or stages a new one. 1 ok; 0 after a message.
 */
int keep_or_stage_index(const std::string &target, uint64_t size, const char *sha256_hex,
                        publish_tally *tally);

/*
 * Removes the index beside each of targets (files listed but too small for
 * one: a leftover of a bigger earlier version). A link is removed, never
 * followed. Returns how many could not be removed.
 */
uint64_t remove_unneeded_indexes(const std::vector<std::string> &targets);

/* What an index file beside a served file says of it, for --verify. */
enum index_check {
    INDEX_ABSENT,   /* no entry of that name */
    INDEX_UNUSABLE, /* not a regular file, too large, or not for this file */
    INDEX_WRONG,    /* for this file, but its blocks do not match it */
    INDEX_GOOD,
};

/*
 * Checker fed with the served file's bytes by --verify while it hashes
 * them: index_check_begin reads and parses the index beside target against
 * the record; index_check_add feeds bytes; index_check_end builds the
 * index of what was fed and compares it with the served one byte for
 * byte. problem says why on INDEX_UNUSABLE or INDEX_WRONG. The index of a
 * file below the threshold is not judged (INDEX_ABSENT): no launcher asks
 * for it.
 */
struct index_checker {
    std::string served; /* the index file's bytes */
    index_feed feed;
    index_check state = INDEX_ABSENT;
    std::string problem;
};
void index_check_begin(index_checker *c, const std::string &target, int64_t size,
                       const std::string &sha256_hex);
void index_check_add(index_checker *c, const unsigned char *bytes, size_t n);
index_check index_check_end(index_checker *c, const std::string &sha256_hex);

#endif
