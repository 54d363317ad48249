/*
 * The body pipeline's workers: a ring of KVU_BODY_CHUNK_COUNT chunks that
 * the caller fills in ring order, and two threads, the writer and the
 * digester, that each take every chunk in the same order.
 *
 * Sequence numbers instead of indexes: produced counts the chunks the caller
 * has queued; passed[role] counts those a worker is done with. Chunk number n
 * lives at ring slot n % COUNT. Ownership, the invariant that makes the copy,
 * the write and the digest safe without holding the lock:
 *   - slot produced % COUNT belongs to the caller whenever
 *     produced - min(passed) < COUNT (every worker has left it);
 *   - chunks min(passed) .. produced-1 are queued, each one full; a worker
 *     reads chunks n, n+1, ... (a run up to the ring's end) while
 *     passed[its role] == n < produced, and counts them only when done;
 *   - the digest context and the block writer belong to their worker while
 *     it has chunks to take, and to the caller when the queue is empty
 *     (begin, attach_output, finish, abandon, inline work).
 * A third thread, the flusher, has the disk take the file while it arrives:
 * whenever the writer has written KVU_BODY_FLUSH_STEP bytes more than at the
 * start of the flusher's last flush, it flushes its own descriptor of the
 * file (flush_output) again. It never touches a chunk. flush_output belongs
 * to the flusher while flush_busy, else to whoever holds the lock; finish()
 * and abandon() close it only once flush_busy is false and flush_open is
 * cleared, so no flush starts on a closed descriptor.
 * produced, passed, written, flushed_at, the flush_ flags, stopping and the
 * error fields change only under lock; fill only in the caller.
 */
#include "transfer/body_pipeline.h"

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <openssl/evp.h>
#include <system_error>
#include <thread>

#include "platform/durable_file.h"

enum { WRITER = 0, DIGESTER = 1, ROLES = 2, FLUSHER = 2, THREADS = 3 };

struct kvu_body_worker {
    std::mutex lock;
    std::condition_variable chunk_queued; /* the workers wait on it */
    std::condition_variable chunk_passed; /* the caller waits on it */
    std::condition_variable flush_wanted; /* the flusher waits on it */
    std::thread threads[THREADS];
    bool threads_running = false;
    bool stopping = false;
    bool active = false;    /* a body is open */
    bool digesting = false; /* the open body is digested */
    bool writing = false;   /* the open body has an output */
    bool write_failed = false;
    bool digest_failed = false;
    int write_error = 0;     /* OS error of the first failed write */
    bool flush_open = false; /* flush_output is open and may be flushed */
    bool flush_busy = false; /* the flusher is flushing flush_output */
    int64_t written = 0;     /* body bytes the writer has written */
    int64_t flushed_at = 0;  /* written when the last flush started */
    int64_t produced = 0;
    int64_t passed[ROLES] = {0, 0};
    size_t fill = 0;                 /* bytes in the chunk being filled */
    unsigned char *chunks = nullptr; /* KVU_BODY_CHUNK_COUNT chunks, side by side */
    EVP_MD_CTX *context = nullptr;
    platform_block_writer output = {-1};
    platform_block_writer flush_output = {-1}; /* the flusher's own descriptor */

    unsigned char *chunk(int64_t n) {
        return chunks + size_t(n % KVU_BODY_CHUNK_COUNT) * KVU_BODY_CHUNK_SIZE;
    }
    int64_t least_passed() const {
        return passed[WRITER] < passed[DIGESTER] ? passed[WRITER] : passed[DIGESTER];
    }
};

/* 1 when the flusher has a flush to start: KVU_BODY_FLUSH_STEP bytes
 * written since the last one started. Under lock. */
static bool flush_due(const kvu_body_worker *w) {
    return w->flush_open && !w->write_failed && w->written - w->flushed_at >= KVU_BODY_FLUSH_STEP;
}

/* The work of role on one chunk; records a failure under lock. */
static void take_chunk(kvu_body_worker *w, int role, const unsigned char *bytes, size_t length,
                       std::unique_lock<std::mutex> &hold) {
    bool skip = role == WRITER ? !w->writing || w->write_failed : !w->digesting || w->digest_failed;
    if (skip)
        return;
    hold.unlock();
    int os_error = 0;
    bool ok = role == WRITER ? platform_block_writer_write(&w->output, bytes, length, &os_error)
                             : EVP_DigestUpdate(w->context, bytes, length) == 1;
    hold.lock();
    if (ok && role == WRITER) {
        w->written += int64_t(length);
        if (flush_due(w))
            w->flush_wanted.notify_one();
    }
    if (ok)
        return;
    if (role == WRITER) {
        w->write_failed = true;
        w->write_error = os_error;
    } else {
        w->digest_failed = true;
    }
}

static void run_role(kvu_body_worker *w, int role) {
    std::unique_lock<std::mutex> hold(w->lock);
    for (;;) {
        w->chunk_queued.wait(hold,
                             [w, role] { return w->passed[role] < w->produced || w->stopping; });
        if (w->passed[role] == w->produced)
            return; /* stopping, and nothing left to take */
        /* Every queued chunk is full, and those up to the ring's end lie
         * side by side: a worker that fell behind takes them in one call,
         * and the disk gets the larger writes it handles faster. */
        int64_t n = w->passed[role];
        int64_t run = w->produced - n;
        int64_t to_end = KVU_BODY_CHUNK_COUNT - n % KVU_BODY_CHUNK_COUNT;
        if (run > to_end)
            run = to_end;
        take_chunk(w, role, w->chunk(n), size_t(run) * KVU_BODY_CHUNK_SIZE, hold);
        w->passed[role] = n + run;
        w->chunk_passed.notify_one();
    }
}

static void run_flusher(kvu_body_worker *w) {
    std::unique_lock<std::mutex> hold(w->lock);
    for (;;) {
        w->flush_wanted.wait(hold, [w] { return flush_due(w) || w->stopping; });
        if (w->stopping)
            return;
        w->flushed_at = w->written;
        w->flush_busy = true;
        hold.unlock();
        int os_error = 0;
        bool ok = platform_block_writer_flush(&w->flush_output, &os_error) == 1;
        hold.lock();
        w->flush_busy = false;
        if (!ok && !w->write_failed) {
            w->write_failed = true;
            w->write_error = os_error;
        }
        w->chunk_passed.notify_all(); /* finish() may wait for the flush to end */
    }
}

/* Stops and joins the first count threads. */
static void stop_threads(kvu_body_worker *w, int count) {
    {
        std::lock_guard<std::mutex> hold(w->lock);
        w->stopping = true;
    }
    w->chunk_queued.notify_all();
    w->flush_wanted.notify_all();
    for (int i = 0; i < count; i++)
        w->threads[i].join();
    w->stopping = false;
}

/* Starts the workers once; false when the system gives no threads. */
static bool start_threads(kvu_body_worker *w) {
    if (w->threads_running)
        return true;
    /* std::thread reports a refused thread only by throwing; the chunks
     * are then handled on the caller's thread, and nothing is flushed
     * before the usual durability pass. */
    for (int i = 0; i < THREADS; i++) {
        try {
            w->threads[i] =
                i == FLUSHER ? std::thread(run_flusher, w) : std::thread(run_role, w, i);
        } catch (const std::system_error &) {
            stop_threads(w, i);
            return false;
        }
    }
    w->threads_running = true;
    return true;
}

/* Takes the flusher's descriptor back once no flush runs on it, and closes
 * it. Caller's thread, queue drained. */
static void close_flush_output(kvu_body_worker *w) {
    std::unique_lock<std::mutex> hold(w->lock);
    w->flush_open = false;
    w->chunk_passed.wait(hold, [w] { return !w->flush_busy; });
    hold.unlock();
    platform_block_writer_close(&w->flush_output);
}

/* Waits until both workers have taken every queued chunk. */
static void drain(kvu_body_worker *w) {
    std::unique_lock<std::mutex> hold(w->lock);
    w->chunk_passed.wait(hold, [w] { return w->least_passed() == w->produced; });
}

static bool failed(kvu_body_worker *w) {
    std::lock_guard<std::mutex> hold(w->lock);
    return w->write_failed || w->digest_failed;
}

/* Both roles' work on the chunk being filled, here on the caller's thread
 * (the queue is empty). */
static void take_here(kvu_body_worker *w) {
    std::unique_lock<std::mutex> hold(w->lock);
    for (int role = WRITER; role < ROLES; role++)
        take_chunk(w, role, w->chunk(w->produced), w->fill, hold);
}

/* Queues the full chunk for the workers (or takes it here without them)
 * and waits for a free chunk to fill next; false once something failed. */
static bool hand_over(kvu_body_worker *w) {
    if (!start_threads(w)) {
        take_here(w);
        w->fill = 0;
        return !failed(w);
    }
    std::unique_lock<std::mutex> hold(w->lock);
    w->produced++; /* a queued chunk is always full */
    w->fill = 0;
    w->chunk_queued.notify_all();
    w->chunk_passed.wait(hold,
                         [w] { return w->produced - w->least_passed() < KVU_BODY_CHUNK_COUNT; });
    return !(w->write_failed || w->digest_failed);
}

/* Closes the open body: the queue drained, counters and output reset. */
static void close_body(kvu_body_worker *w) {
    drain(w);
    std::lock_guard<std::mutex> hold(w->lock);
    w->produced = 0;
    w->written = w->flushed_at = 0;
    w->passed[WRITER] = w->passed[DIGESTER] = 0;
    w->fill = 0;
    w->active = w->digesting = w->writing = false;
}

kvu_body_pipeline::kvu_body_pipeline() : worker(nullptr) {}

kvu_body_pipeline::~kvu_body_pipeline() {
    if (worker == nullptr)
        return;
    abandon();
    if (worker->threads_running)
        stop_threads(worker, THREADS);
    EVP_MD_CTX_free(worker->context);
    free(worker->chunks);
    delete worker;
}

int32_t kvu_body_pipeline::begin(int32_t digest) {
    if (worker == nullptr) {
        worker = new (std::nothrow) kvu_body_worker;
        if (worker == nullptr)
            return 0;
    }
    abandon();
    kvu_body_worker *w = worker;
    if (w->chunks == nullptr) {
        w->chunks = static_cast<unsigned char *>(
            malloc(size_t(KVU_BODY_CHUNK_COUNT) * KVU_BODY_CHUNK_SIZE));
        if (w->chunks == nullptr)
            return 0;
    }
    if (digest) {
        if (w->context == nullptr)
            w->context = EVP_MD_CTX_new();
        if (w->context == nullptr || EVP_DigestInit_ex(w->context, EVP_sha256(), nullptr) != 1)
            return 0;
    }
    std::lock_guard<std::mutex> hold(w->lock);
    w->write_failed = w->digest_failed = false;
    w->write_error = 0;
    w->digesting = digest != 0;
    w->active = true;
    return 1;
}

int32_t kvu_body_pipeline::attach_output(FILE *stream, int *os_error) {
    kvu_body_worker *w = worker;
    if (w == nullptr || !w->active || w->writing || w->produced != 0 || w->fill != 0)
        return 0;
    if (!platform_block_writer_open(&w->output, stream, os_error))
        return 0;
    /* Without a descriptor of its own the flusher stays idle: the file is
     * then made durable by the usual pass alone. */
    bool flushable = platform_block_writer_open(&w->flush_output, stream);
    std::lock_guard<std::mutex> hold(w->lock);
    w->writing = true;
    w->flush_open = flushable;
    return 1;
}

int32_t kvu_body_pipeline::has_output() const {
    return worker != nullptr && worker->active && worker->writing ? 1 : 0;
}

int32_t kvu_body_pipeline::add(const char *bytes, size_t count) {
    kvu_body_worker *w = worker;
    if (w == nullptr || !w->active)
        return 0;
    while (count > 0) {
        size_t n = KVU_BODY_CHUNK_SIZE - w->fill;
        if (n > count)
            n = count;
        memcpy(w->chunk(w->produced) + w->fill, bytes, n);
        w->fill += n;
        bytes += n;
        count -= n;
        if (w->fill == KVU_BODY_CHUNK_SIZE && !hand_over(w))
            return 0;
    }
    return 1;
}

int32_t kvu_body_pipeline::finish(unsigned char digest[KVU_BODY_DIGEST_SIZE], int *os_error) {
    kvu_body_worker *w = worker;
    if (w == nullptr || !w->active)
        return kvu_body_write_failed;
    drain(w);
    take_here(w); /* the last, partly filled chunk */
    if (w->writing)
        close_flush_output(w);
    int close_error = 0;
    bool closed = !w->writing || platform_block_writer_close(&w->output, &close_error) == 1;
    int32_t outcome = kvu_body_done;
    if (w->write_failed || !closed) {
        if (os_error != nullptr)
            *os_error = w->write_failed ? w->write_error : close_error;
        outcome = kvu_body_write_failed;
    } else if (w->digesting) {
        unsigned int length = 0;
        if (w->digest_failed || EVP_DigestFinal_ex(w->context, digest, &length) != 1 ||
            length != KVU_BODY_DIGEST_SIZE)
            outcome = kvu_body_digest_failed;
    }
    close_body(w);
    return outcome;
}

void kvu_body_pipeline::abandon() {
    kvu_body_worker *w = worker;
    if (w == nullptr || !w->active)
        return;
    drain(w);
    if (w->writing) {
        close_flush_output(w);
        platform_block_writer_close(&w->output);
    }
    close_body(w);
}

int32_t kvu_body_pipeline::active() const {
    return worker != nullptr && worker->active ? 1 : 0;
}

int32_t kvu_body_pipeline::digesting() const {
    return worker != nullptr && worker->active && worker->digesting ? 1 : 0;
}
