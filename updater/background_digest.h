/*
 * kvu_background_digest: the SHA-256 of a byte stream, computed on a second
 * thread while the caller goes on receiving and writing.
 *
 * The caller hands blocks in order with add(); they are copied into chunks of
 * KVU_DIGEST_CHUNK_SIZE bytes, and each full chunk is queued for the worker
 * thread, which digests the chunks in queue order. At most
 * KVU_DIGEST_CHUNK_COUNT chunks exist: when all are queued, add() waits until
 * the worker frees one, so memory stays at that bound whatever the stream's
 * length, and a worker slower than the network slows the caller rather than
 * letting the queue grow.
 *
 * A stream shorter than one chunk never reaches the worker: finish() digests
 * it on the caller's thread, so a run of small files costs no thread
 * hand-offs. The worker thread starts with the first full chunk and lives
 * until the object is destroyed, serving every stream of the run. When no
 * thread can be started, the chunks are digested on the caller's thread.
 *
 * Use: begin(), add() any number of times, then finish() (the digest) or
 * abandon() (nothing). A failure of the digest itself makes add() and
 * finish() return 0. One caller thread only; the worker never calls back.
 *
 * Memory: KVU_DIGEST_CHUNK_COUNT x KVU_DIGEST_CHUNK_SIZE bytes, taken at the
 * first begin() and kept until destruction, plus the worker's stack.
 */
#ifndef VELLMORA_UPDATER_BACKGROUND_DIGEST_H
#define VELLMORA_UPDATER_BACKGROUND_DIGEST_H

#include <cstddef>
#include <cstdint>

enum {
    KVU_DIGEST_CHUNK_SIZE = 256 * 1024, /* bytes handed to the worker at once */
    KVU_DIGEST_CHUNK_COUNT = 4,         /* chunks in the queue at most */
    KVU_DIGEST_SIZE = 32,               /* SHA-256 bytes */
};

struct kvu_digest_worker; /* the thread, the chunks and their queue */

struct kvu_background_digest {
    kvu_digest_worker *worker; /* null until the first begin() */

    kvu_background_digest();
    /* Waits for the worker to finish its chunk and ends the thread. */
    ~kvu_background_digest();
    kvu_background_digest(const kvu_background_digest &) = delete;
    kvu_background_digest &operator=(const kvu_background_digest &) = delete;

    /* Starts a new stream (a stream still open is abandoned); 0 when memory
     * or the digest cannot be had. */
    int32_t begin();
    /* Appends count bytes to the stream; 0 when the digest has failed. */
    int32_t add(const char *bytes, size_t count);
    /* Waits for every queued chunk, then writes the digest of the whole
     * stream; 0 when it failed. The stream is closed either way. */
    int32_t finish(unsigned char digest[KVU_DIGEST_SIZE]);
    /* Drops the open stream, if any, once the worker has left it. */
    void abandon();
    /* 1 between begin() and finish() or abandon(). */
    int32_t active() const;
};

#endif
