/*
 * The plan of a delta update: which byte ranges of a file's new version the
 * launcher can copy from the old version it holds, and which it must fetch.
 *
 * kvu_delta_plan_make reads the old file once, front to back, through a
 * window of about four blocks, rolling the block index's weak sum one byte at
 * a time, so a block found anywhere in the old file is used, however the
 * bytes moved. Every weak hit is confirmed by the strong digest before it
 * counts; after a confirmed block the scan jumps a whole block ahead.
 *
 * Memory is bounded by the index's block count (itself bounded by
 * KVU_BLOCK_INDEX_MAX_BYTES) and the block size, never by the old or new
 * file's size. Time is bounded too: the old file is read only up to the size
 * the caller vouches for (the size its manifest records), and the whole
 * search behind the rolling sum (strong digests, confirmed or not, and every
 * look at the index's keys) may cost about KVU_DELTA_SEARCH_PASSES SHA-256
 * passes over the bytes read. An index the server forged to hit often (it is
 * unsigned) stops the search there; the blocks not yet found are fetched.
 *
 * The plan is only a proposal: the caller assembles the file and checks the
 * whole file's SHA-256 from the signed list before placing it.
 */
#ifndef VELLMORA_TRANSFER_DELTA_PLAN_H
#define VELLMORA_TRANSFER_DELTA_PLAN_H

#include <cstdint>

#include "transfer/block_index.h"

struct kvu_delta_segment {
    int64_t target_offset; /* where the bytes go in the new file */
    int64_t length;        /* bytes, > 0 */
    int64_t source_offset; /* offset in the old file, or -1: fetch from the server */
};

/* The search's budget, in SHA-256 passes over the old file's bytes read:
 * a genuine index spends at most one on its confirmed blocks. */
enum { KVU_DELTA_SEARCH_PASSES = 4 };
/* What one look at an index key (a comparison while searching or assigning
 * blocks) is charged, in bytes hashed: about what SHA-256 takes meanwhile. */
enum { KVU_DELTA_KEY_LOOK_COST = 32 };

struct kvu_delta_plan {
    kvu_delta_segment *segments; /* in target order, covering [0, file size) exactly;
                                    neighbouring fetch segments are merged, and so are
                                    reused segments that continue each other in the
                                    old file */
    int32_t count;
    int64_t reused_bytes, fetch_bytes; /* sum to the file size */
    int64_t search_cost;               /* the search's work: bytes strong-hashed plus
                                          KVU_DELTA_KEY_LOOK_COST per key looked at */
};

/*
 * Reads the old file once (a regular file only: opened without following a
 * link at its last component, never blocking on a FIFO), up to
 * old_size_limit bytes (negative: no limit; bytes past it are never read
 * nor used), finds every block of the index anywhere in that part and plans
 * the new file. 1 ok; 0 when the old file cannot be opened or read or
 * memory is short (the caller then downloads in full), with a level-2
 * diagnostic and *plan empty.
 */
int32_t kvu_delta_plan_make(const kvu_block_index *index, const char *old_file_path,
                            int64_t old_size_limit, kvu_delta_plan *plan);
/* Releases the segments and leaves the plan empty; an empty one is fine. */
void kvu_delta_plan_free(kvu_delta_plan *plan);

#endif
