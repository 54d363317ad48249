/*
 * The background digest's worker: a ring of KVU_DIGEST_CHUNK_COUNT chunks
 * shared by the caller, which fills them in ring order, and one thread,
 * which digests them in the same order.
 *
 * Ownership of a chunk, the invariant that makes the copy and the digest
 * safe without holding the lock:
 *   - chunks[filling] belongs to the caller whenever queued < COUNT;
 *   - the queued chunks are the `queued` ones before filling in ring order,
 *     the oldest at head; they belong to the worker, which counts a chunk
 *     as queued until it has digested it;
 *   - the digest context belongs to the worker while queued > 0 and to the
 *     caller when the queue is empty (begin, finish, inline digest).
 * queued, failed and stopping change only under lock; head only in the
 * worker, filling and fill only in the caller.
 */
#include "updater/background_digest.h"

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <openssl/evp.h>
#include <system_error>
#include <thread>

struct kvu_digest_worker {
    std::mutex lock;
    std::condition_variable work_queued; /* the worker waits on it */
    std::condition_variable chunk_freed; /* the caller waits on it */
    std::thread thread;
    bool thread_running = false;
    bool stopping = false;
    bool failed = false; /* a digest step failed in this stream */
    bool active = false; /* a stream is open */
    int32_t queued = 0;
    int32_t head = 0;    /* next chunk the worker digests */
    int32_t filling = 0; /* chunk the caller fills */
    size_t fill = 0;     /* bytes in chunks[filling] */
    size_t lengths[KVU_DIGEST_CHUNK_COUNT] = {};
    unsigned char *memory = nullptr; /* the chunks, one block */
    EVP_MD_CTX *context = nullptr;

    unsigned char *chunk(int32_t i) { return memory + size_t(i) * KVU_DIGEST_CHUNK_SIZE; }
};

static void digest_chunks(kvu_digest_worker *w) {
    std::unique_lock<std::mutex> hold(w->lock);
    for (;;) {
        w->work_queued.wait(hold, [w] { return w->queued > 0 || w->stopping; });
        if (w->queued == 0)
            return; /* stopping, and nothing left to digest */
        int32_t i = w->head;
        hold.unlock();
        bool ok = EVP_DigestUpdate(w->context, w->chunk(i), w->lengths[i]) == 1;
        hold.lock();
        if (!ok)
            w->failed = true;
        w->head = (i + 1) % KVU_DIGEST_CHUNK_COUNT;
        w->queued--;
        w->chunk_freed.notify_one();
    }
}

/* Starts the worker once; false when the system gives no thread. */
static bool start_thread(kvu_digest_worker *w) {
    if (w->thread_running)
        return true;
    /* std::thread reports a refused thread only by throwing; the digest
     * then stays on the caller's thread. */
    try {
        w->thread = std::thread(digest_chunks, w);
    } catch (const std::system_error &) {
        return false;
    }
    w->thread_running = true;
    return true;
}

/* Waits until the worker has digested every queued chunk. */
static void drain(kvu_digest_worker *w) {
    std::unique_lock<std::mutex> hold(w->lock);
    w->chunk_freed.wait(hold, [w] { return w->queued == 0; });
}

/* Hands the full chunk to the worker (or digests it here without one) and
 * waits for a free chunk to fill next; false when the digest has failed. */
static bool hand_over(kvu_digest_worker *w) {
    if (!start_thread(w)) {
        if (EVP_DigestUpdate(w->context, w->chunk(w->filling), w->fill) != 1)
            w->failed = true;
        w->fill = 0;
        return !w->failed;
    }
    std::unique_lock<std::mutex> hold(w->lock);
    w->lengths[w->filling] = w->fill;
    w->queued++;
    w->work_queued.notify_one();
    w->filling = (w->filling + 1) % KVU_DIGEST_CHUNK_COUNT;
    w->fill = 0;
    w->chunk_freed.wait(hold, [w] { return w->queued < KVU_DIGEST_CHUNK_COUNT; });
    return !w->failed;
}

kvu_background_digest::kvu_background_digest() : worker(nullptr) {}

kvu_background_digest::~kvu_background_digest() {
    if (worker == nullptr)
        return;
    if (worker->thread_running) {
        {
            std::lock_guard<std::mutex> hold(worker->lock);
            worker->stopping = true;
        }
        worker->work_queued.notify_one();
        worker->thread.join();
    }
    EVP_MD_CTX_free(worker->context);
    free(worker->memory);
    delete worker;
}

int32_t kvu_background_digest::begin() {
    if (worker == nullptr) {
        worker = new (std::nothrow) kvu_digest_worker;
        if (worker == nullptr)
            return 0;
    }
    abandon();
    if (worker->memory == nullptr)
        worker->memory = static_cast<unsigned char *>(
            malloc(size_t(KVU_DIGEST_CHUNK_COUNT) * KVU_DIGEST_CHUNK_SIZE));
    if (worker->context == nullptr)
        worker->context = EVP_MD_CTX_new();
    if (worker->memory == nullptr || worker->context == nullptr ||
        EVP_DigestInit_ex(worker->context, EVP_sha256(), nullptr) != 1)
        return 0;
    worker->failed = false;
    worker->active = true;
    return 1;
}

int32_t kvu_background_digest::add(const char *bytes, size_t count) {
    kvu_digest_worker *w = worker;
    if (w == nullptr || !w->active)
        return 0;
    while (count > 0) {
        size_t n = KVU_DIGEST_CHUNK_SIZE - w->fill;
        if (n > count)
            n = count;
        memcpy(w->chunk(w->filling) + w->fill, bytes, n);
        w->fill += n;
        bytes += n;
        count -= n;
        if (w->fill == KVU_DIGEST_CHUNK_SIZE && !hand_over(w))
            return 0;
    }
    return 1;
}

int32_t kvu_background_digest::finish(unsigned char digest[KVU_DIGEST_SIZE]) {
    kvu_digest_worker *w = worker;
    if (w == nullptr || !w->active)
        return 0;
    drain(w);
    bool ok = !w->failed && EVP_DigestUpdate(w->context, w->chunk(w->filling), w->fill) == 1;
    unsigned int length = 0;
    ok = ok && EVP_DigestFinal_ex(w->context, digest, &length) == 1 && length == KVU_DIGEST_SIZE;
    w->fill = 0;
    w->active = false;
    return ok ? 1 : 0;
}

void kvu_background_digest::abandon() {
    kvu_digest_worker *w = worker;
    if (w == nullptr || !w->active)
        return;
    drain(w);
    w->fill = 0;
    w->active = false;
}

int32_t kvu_background_digest::active() const {
    return worker != nullptr && worker->active ? 1 : 0;
}
