/*
 * kvu_body_pipeline: takes a downloaded body block by block and, on two
 * threads of its own, writes it to the output file and computes its SHA-256,
 * while the caller goes on receiving.
 *
 * The caller hands blocks in order with add(); they are copied once into
 * chunks of KVU_BODY_CHUNK_SIZE bytes, and each full chunk is queued for both
 * workers: the writer puts it in the file, the digester feeds it to SHA-256.
 * A chunk is reused only when both have passed it. A third thread flushes
 * the file every KVU_BODY_FLUSH_STEP bytes while it arrives, so the disk
 * takes it as it comes, not all at the durability pass. At most
 * KVU_BODY_CHUNK_COUNT chunks exist: when all are queued, add() waits, so
 * memory stays at that bound whatever the body's length, and a disk or digest
 * slower than the network slows the caller rather than letting the queue grow.
 *
 * A body shorter than one chunk never reaches the workers: finish() writes
 * and digests it on the caller's thread, so a run of small files costs no
 * thread hand-offs. The workers start with the first full chunk and live
 * until the object is destroyed, serving every body of the run. When no
 * thread can be started, the chunks are handled on the caller's thread and
 * nothing is flushed early.
 *
 * Use per body: begin() (with or without digest), attach_output() before the
 * first add() when the bytes are to be written, add() any number of times,
 * then finish() or abandon(). The first failed write stops the writing (the
 * error is kept for finish); after a failed write or digest, add() returns 0
 * so the caller can stop the transfer. One caller thread only; the workers
 * never call back.
 *
 * Durability is not this object's business: the file's data is on its way to
 * the disk when finish() returns, and durable after the usual flush.
 *
 * Memory: KVU_BODY_CHUNK_COUNT x KVU_BODY_CHUNK_SIZE bytes, taken at the first
 * begin() and kept until destruction, plus the two workers' stacks.
 */
#ifndef VELLMORA_TRANSFER_BODY_PIPELINE_H
#define VELLMORA_TRANSFER_BODY_PIPELINE_H

#include <cstddef>
#include <cstdint>
#include <cstdio>

enum {
    /* Bytes handed to the workers at once: one lock hand-off, one write
     * and one digest call per 2 MiB. */
    KVU_BODY_CHUNK_SIZE = 2 * 1024 * 1024,
    /* Chunks in the ring: one filling, the others written and digested. The
     * ring is what an 8 MiB file touches too, so the peak memory of a large
     * update equals that of a small one. */
    KVU_BODY_CHUNK_COUNT = 4,
    KVU_BODY_DIGEST_SIZE = 32, /* SHA-256 bytes */
    /* The flusher flushes again once the writer is this many bytes further:
     * the disk then takes the file while it arrives, and the flush that
     * makes it durable finds little left to do. */
    KVU_BODY_FLUSH_STEP = 8 * 1024 * 1024,
};

/* Results of finish(). */
enum kvu_body_outcome {
    kvu_body_done = 0,          /* every byte written (when attached) and digested (when asked) */
    kvu_body_write_failed = 1,  /* a write failed: the file is incomplete */
    kvu_body_digest_failed = 2, /* the digest could not be computed */
};

struct kvu_body_worker; /* the threads, the chunks and their queue */

struct kvu_body_pipeline {
    kvu_body_worker *worker; /* null until the first begin() */

    kvu_body_pipeline();
    /* Waits for the workers to leave their chunks and ends the threads. */
    ~kvu_body_pipeline();
    kvu_body_pipeline(const kvu_body_pipeline &) = delete;
    kvu_body_pipeline &operator=(const kvu_body_pipeline &) = delete;

    /* Starts a new body (one still open is abandoned), digested when digest
     * is nonzero; 0 when memory or the digest cannot be had. */
    int32_t begin(int32_t digest);
    /* Writes the body to the file of stream, from the stream's position on;
     * the stream itself must write nothing until finish(). Before the first
     * add() only. 0 (OS error in *os_error) when no descriptor can be had. */
    int32_t attach_output(FILE *stream, int *os_error = nullptr);
    /* 1 when an output is attached to the open body. */
    int32_t has_output() const;
    /* Appends count bytes to the body; 0 once a write or the digest failed. */
    int32_t add(const char *bytes, size_t count);
    /* Waits for every queued chunk, writes and digests the rest, closes the
     * output; a kvu_body_outcome (a failed write wins, its OS error in
     * *os_error). digest receives the SHA-256 when one was asked for and the
     * outcome is kvu_body_done. The body is closed either way. */
    int32_t finish(unsigned char digest[KVU_BODY_DIGEST_SIZE], int *os_error = nullptr);
    /* Drops the open body, if any, once the workers have left it; the bytes
     * already written stay in the file. */
    void abandon();
    /* 1 between begin() and finish() or abandon(). */
    int32_t active() const;
    /* 1 when the open body is digested. */
    int32_t digesting() const;
};

#endif
