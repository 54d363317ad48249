/*
 * The matcher behind kvu_delta_plan_make.
 *
 * Lookup: the full-length blocks sorted by (weak sum, strong digest), with a
 * bit filter on the weak sum in front (about 256 bits a block), so the
 * common miss costs one bit test. A weak hit is confirmed by a binary search
 * for its strong digest, never by a walk over every key with that weak sum
 * (a forged index may give them all one). Identical blocks sit side by side
 * and are all assigned by their first hit, so a later hit on them looks at
 * one key only.
 *
 * Budget: every digest and every key looked at is charged to one budget of
 * KVU_DELTA_SEARCH_PASSES digests of the bytes read; once it is spent no
 * window is confirmed any more and the scan stops.
 *
 * The short last block (when the file size is not a multiple of the block
 * size) cannot be found by a rolling window of full length; it is tried
 * where it most likely lies: right after the place its predecessor was
 * found, and at the very end of the old file.
 *
 * Window: buf holds the old file's bytes [base, base + len). The scan
 * position p keeps [p, p + block] in the buffer while the file lasts, and
 * one block before p stays too, so the old file's last bytes are still
 * there for the end-of-file check when the scan ends.
 */
#include "transfer/delta_plan.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/file_system.h"
#include "platform/os_error.h"
#include "support/bounded_string.h"
#include "support/diag.h"

namespace {

enum { READ_AHEAD = 256 * 1024 };

struct block_key {
    uint32_t weak;
    int32_t block; /* index of a full-length block */
};

struct matcher {
    const kvu_block_index *index;
    int64_t *source; /* per block: offset in the old file or -1 */
    block_key *keys; /* full blocks, sorted by (weak, strong) */
    int32_t key_count;
    uint64_t *filter; /* bit per (weak & filter_mask) */
    uint32_t filter_mask;
    uint64_t roll_in[256];  /* T[c]: what a byte entering the window adds */
    uint64_t roll_out[256]; /* T[c] * M^block_size: what a byte leaving the window takes */
    EVP_MD_CTX *md;
    int64_t budget; /* search work allowed, in the units of kvu_delta_plan::search_cost */
    int64_t spent;  /* search work done */

    FILE *file;
    int64_t limit; /* bytes of the old file that may be read */
    unsigned char *buf;
    int64_t capacity, base, len;
    int eof, read_error;
};

void report(const char *problem, int os_error) {
    bounded_string msg;
    msg.append("Error in kvu_delta_plan_make(), ").append(problem);
    if (os_error != 0) {
        char text[200];
        msg.append(": ").append(platform_error_text(os_error, text, sizeof text));
    }
    msg.append(".");
    diag_print(msg.text, DIAG_ERROR);
}

const unsigned char *strong_of(const kvu_block_index *index, int32_t block) {
    return index->strong + size_t(block) * KVU_BLOCK_STRONG_SIZE;
}

int strong_digest(matcher *m, const unsigned char *bytes, int64_t n,
                  unsigned char out[EVP_MAX_MD_SIZE]) {
    unsigned int length = 0;
    m->spent += n;
    return EVP_DigestInit_ex(m->md, EVP_sha256(), nullptr) == 1 &&
           EVP_DigestUpdate(m->md, bytes, size_t(n)) == 1 &&
           EVP_DigestFinal_ex(m->md, out, &length) == 1 && length == 32;
}

int32_t full_block_count(const kvu_block_index *index) {
    return int32_t(index->file_size / index->block_size);
}

int build_lookup(matcher *m) {
    const kvu_block_index *index = m->index;
    int32_t n = full_block_count(index);
    m->key_count = n;
    m->keys = static_cast<block_key *>(malloc(sizeof(block_key) * size_t(n > 0 ? n : 1)));
    /* About 256 bits a block: a window that matches no block passes the
     * filter once in 256 or less, so the sorted keys are rarely searched.
     * Bounded by the block count: at most 4 MiB for the largest index. */
    uint64_t bits = uint64_t(1) << 15;
    while (bits < uint64_t(n) * 256)
        bits *= 2;
    m->filter_mask = uint32_t(bits - 1);
    m->filter = static_cast<uint64_t *>(calloc(size_t(bits / 64), sizeof(uint64_t)));
    if (m->keys == nullptr || m->filter == nullptr)
        return 0;
    for (int32_t i = 0; i < n; i++) {
        m->keys[i] = block_key{index->weak[i], i};
        uint32_t bit = index->weak[i] & m->filter_mask;
        m->filter[bit / 64] |= uint64_t(1) << (bit % 64);
    }
    std::sort(m->keys, m->keys + n, [index](const block_key &a, const block_key &b) {
        if (a.weak != b.weak)
            return a.weak < b.weak;
        int c = memcmp(strong_of(index, a.block), strong_of(index, b.block), KVU_BLOCK_STRONG_SIZE);
        return c != 0 ? c < 0 : a.block < b.block;
    });
    uint64_t out = 1;
    for (int32_t i = 0; i < index->block_size; i++)
        out *= KVU_BLOCK_WEAK_MULTIPLIER;
    for (int c = 0; c < 256; c++) {
        m->roll_in[c] = kvu_block_weak_table((unsigned char)c);
        m->roll_out[c] = m->roll_in[c] * out;
    }
    return 1;
}

/*
 * The window at old offset p (block_size bytes in the buffer) has weak sum
 * weak: 1 when it is a block of the index (every unassigned block with the
 * same content gets p as its source), else 0.
 */
int try_window(matcher *m, uint32_t weak, int64_t p) {
    uint32_t bit = weak & m->filter_mask;
    if (!(m->filter[bit / 64] & (uint64_t(1) << (bit % 64))))
        return 0;
    const kvu_block_index *index = m->index;
    const block_key *keys = m->keys;
    const block_key *end = keys + m->key_count;
    int64_t looks = 0;
    const block_key *first =
        std::lower_bound(keys, end, weak, [&looks](const block_key &k, uint32_t w) {
            looks++;
            return k.weak < w;
        });
    m->spent += looks * KVU_DELTA_KEY_LOOK_COST;
    if (first == end || first->weak != weak || m->spent >= m->budget)
        return 0;
    unsigned char digest[EVP_MAX_MD_SIZE];
    if (!strong_digest(m, m->buf + (p - m->base), index->block_size, digest))
        return 0;
    /* The first key of (weak, digest), if any: keys are sorted by strong
     * digest within one weak sum. */
    looks = 0;
    const block_key *k = std::lower_bound(
        first, end, digest, [&looks, index, weak](const block_key &key, const unsigned char *d) {
            looks++;
            return key.weak == weak &&
                   memcmp(strong_of(index, key.block), d, KVU_BLOCK_STRONG_SIZE) < 0;
        });
    m->spent += looks * KVU_DELTA_KEY_LOOK_COST;
    if (k == end || k->weak != weak ||
        memcmp(strong_of(index, k->block), digest, KVU_BLOCK_STRONG_SIZE) != 0)
        return 0;
    /* Identical blocks are assigned together on their first hit. */
    if (m->source[k->block] >= 0)
        return 1;
    for (; k != end && k->weak == weak &&
           memcmp(strong_of(index, k->block), digest, KVU_BLOCK_STRONG_SIZE) == 0;
         k++) {
        m->spent += KVU_DELTA_KEY_LOOK_COST;
        m->source[k->block] = p;
    }
    return 1;
}

/* Makes [p, p + need) present in the buffer unless the file ends first,
 * keeping one block before p. 0 on a read error. */
int fill(matcher *m, int64_t p, int64_t need) {
    if (p + need <= m->base + m->len || m->eof)
        return 1;
    /* Never past the limit: what lies beyond it is not the old version. */
    int64_t keep_from = std::max(m->base, p - int64_t(m->index->block_size));
    int64_t drop = keep_from - m->base;
    if (drop > 0) {
        memmove(m->buf, m->buf + drop, size_t(m->len - drop));
        m->base = keep_from;
        m->len -= drop;
    }
    while (m->len < m->capacity) {
        int64_t room = std::min(m->capacity - m->len, m->limit - (m->base + m->len));
        size_t got = room > 0 ? fread(m->buf + m->len, 1, size_t(room), m->file) : 0;
        m->len += int64_t(got);
        if (got == 0) {
            m->eof = 1;
            if (ferror(m->file))
                m->read_error = 1;
            break;
        }
    }
    return !m->read_error;
}

/* Tries the short last block at old offset c, when its bytes are in the buffer. */
void try_short_block(matcher *m, int64_t c) {
    const kvu_block_index *index = m->index;
    int32_t last = index->block_count - 1;
    int64_t length = kvu_block_length(index, last);
    if (m->source[last] >= 0 || c < m->base || c + length > m->base + m->len)
        return;
    unsigned char digest[EVP_MAX_MD_SIZE];
    if (strong_digest(m, m->buf + (c - m->base), length, digest) &&
        memcmp(digest, strong_of(index, last), KVU_BLOCK_STRONG_SIZE) == 0)
        m->source[last] = c;
}

/* The scan over the whole old file; 0 on a read error. */
int scan(matcher *m) {
    const kvu_block_index *index = m->index;
    const int64_t block_size = index->block_size;
    const int has_short = index->file_size % block_size != 0;
    const int32_t last = index->block_count - 1;
    int64_t short_candidate = has_short && last == 0 ? 0 : -1;
    int64_t p = 0;
    int fresh = 1;
    uint64_t state = 0;
    for (;;) {
        if (p + block_size + 1 > m->base + m->len && !fill(m, p, block_size + 1))
            return 0;
        if (p == short_candidate)
            try_short_block(m, p);
        int64_t available = m->base + m->len - p;
        /* Past the budget no window is confirmed any more: stop rolling. */
        if (available < block_size || m->key_count == 0 || m->spent >= m->budget)
            break;
        const unsigned char *window = m->buf + (p - m->base);
        if (fresh)
            state = kvu_block_weak_extend(0, window, size_t(block_size));
        fresh = 0;
        if (try_window(m, kvu_block_weak_of(state), p)) {
            if (has_short && last > 0 && m->source[last - 1] == p)
                short_candidate = p + block_size;
            p += block_size;
            fresh = 1;
            continue;
        }
        if (available < block_size + 1)
            break;
        state = state * KVU_BLOCK_WEAK_MULTIPLIER + m->roll_in[window[block_size]] -
                m->roll_out[window[0]];
        p++;
    }
    /* The rest of the file, so the buffer ends at its end. */
    while (!m->eof) {
        if (!fill(m, m->base + m->len, m->capacity))
            return 0;
    }
    if (has_short)
        try_short_block(m, m->base + m->len - kvu_block_length(index, last));
    return 1;
}

int make_segments(const kvu_block_index *index, const int64_t *source, kvu_delta_plan *plan) {
    int32_t n = index->block_count;
    plan->segments =
        static_cast<kvu_delta_segment *>(malloc(sizeof(kvu_delta_segment) * size_t(n > 0 ? n : 1)));
    if (plan->segments == nullptr)
        return 0;
    for (int32_t i = 0; i < n; i++) {
        int64_t length = kvu_block_length(index, i);
        int64_t target = int64_t(i) * index->block_size;
        if (source[i] >= 0)
            plan->reused_bytes += length;
        else
            plan->fetch_bytes += length;
        kvu_delta_segment *prev = plan->count > 0 ? &plan->segments[plan->count - 1] : nullptr;
        if (prev != nullptr &&
            ((prev->source_offset < 0 && source[i] < 0) ||
             (prev->source_offset >= 0 && prev->source_offset + prev->length == source[i]))) {
            prev->length += length;
            continue;
        }
        plan->segments[plan->count++] = kvu_delta_segment{target, length, source[i]};
    }
    return 1;
}

void release(matcher *m) {
    free(m->source);
    free(m->keys);
    free(m->filter);
    free(m->buf);
    EVP_MD_CTX_free(m->md);
    if (m->file != nullptr)
        fclose(m->file);
}

} // namespace

void kvu_delta_plan_free(kvu_delta_plan *plan) {
    free(plan->segments);
    memset(plan, 0, sizeof *plan);
}

int32_t kvu_delta_plan_make(const kvu_block_index *index, const char *old_file_path,
                            int64_t old_size_limit, kvu_delta_plan *plan) {
    memset(plan, 0, sizeof *plan);
    matcher m;
    memset(&m, 0, sizeof m);
    m.index = index;
    int64_t old_size = 0;
    int os_error = 0;
    platform_open_result opened =
        platform_open_regular(old_file_path, &m.file, &old_size, &os_error);
    if (opened != PLATFORM_OPEN_REGULAR) {
        report(opened == PLATFORM_OPEN_NOT_REGULAR ? "old file is not a regular file"
                                                   : "cannot open the old file",
               os_error);
        return 0;
    }
    m.limit = old_size_limit >= 0 ? std::min(old_size, old_size_limit) : old_size;
    int32_t n = index->block_count;
    /* Each refill keeps up to two blocks and reads at least as much anew,
     * so moving the kept bytes costs no more than reading. */
    m.capacity = 2 * int64_t(index->block_size) + 1 +
                 std::max(int64_t(READ_AHEAD), 2 * int64_t(index->block_size));
    m.source = static_cast<int64_t *>(malloc(sizeof(int64_t) * size_t(n > 0 ? n : 1)));
    m.buf = static_cast<unsigned char *>(malloc(size_t(m.capacity)));
    m.md = EVP_MD_CTX_new();
    /* A genuine index spends at most one pass on its confirmed blocks and
     * little on weak collisions; a few blocks more cover a tiny old file. */
    m.budget = KVU_DELTA_SEARCH_PASSES * m.limit + 16 * int64_t(index->block_size);
    int ok = m.source != nullptr && m.buf != nullptr && m.md != nullptr && build_lookup(&m);
    if (!ok) {
        report("out of memory", 0);
    } else {
        for (int32_t i = 0; i < n; i++)
            m.source[i] = -1;
        ok = n == 0 || scan(&m); /* an empty file has nothing to find */
        if (!ok)
            report("cannot read the old file", platform_last_error());
        else if (!(ok = make_segments(index, m.source, plan)))
            report("out of memory", 0);
        plan->search_cost = m.spent;
    }
    release(&m);
    if (!ok)
        kvu_delta_plan_free(plan);
    return ok;
}
