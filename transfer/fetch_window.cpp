/*
 * The growth of the request window (see the header). Invariant:
 * 1 <= size <= cap, and once frozen, size stays.
 */
#include "transfer/fetch_window.h"

void kvu_fetch_window_init(kvu_fetch_window *w, int32_t cap) {
    if (cap < 1)
        cap = 1;
    if (cap > KVU_FETCH_WINDOW_CAP)
        cap = KVU_FETCH_WINDOW_CAP;
    w->cap = cap;
    w->size = cap < KVU_FETCH_WINDOW_START ? cap : KVU_FETCH_WINDOW_START;
    // A cap of 4 or less starts at its limit, so it is frozen at once and no epoch is measured.
    w->frozen = w->size >= cap;
    w->started = 0;
    w->warming = 0;
    w->retrying = 0;
    w->short_rate = 0.0;
    w->epoch_start_ms = 0;
    w->epoch_files = 0;
    w->epoch_bytes = 0;
    w->best_rate = 0.0;
    w->best_size = w->size;
}

void kvu_fetch_window_file_done(kvu_fetch_window *w, int64_t bytes, uint32_t now_ms) {
    if (w->frozen)
        return;
    if (!w->started) {
        /* The first file's time includes the connects: the epoch starts after it. */
        w->started = 1;
        w->epoch_start_ms = now_ms;
        return;
    }
    w->epoch_files++;
    w->epoch_bytes += bytes > 0 ? bytes : 0;
    uint32_t elapsed = now_ms - w->epoch_start_ms; /* the tick wraps: unsigned difference */
    // Both conditions must hold: at size 4, 8 files within 30 ms keep the epoch open. The time
    // minimum also keeps the divisor below above zero.
    if (w->epoch_files < w->size * KVU_FETCH_EPOCH_FILES_PER_SLOT ||
        elapsed < uint32_t(KVU_FETCH_EPOCH_MIN_MS))
        return;
    double rate = double(w->epoch_bytes) / double(elapsed);
    if (w->retrying && w->short_rate > rate)
        rate = w->short_rate;
    if (w->warming) {
        w->warming = 0;
    } else if (rate * 100.0 >= w->best_rate * (100.0 + KVU_FETCH_GROWTH_PERCENT)) {
        // The first judged epoch meets a best rate of 0 and so passes; later, a best of 100 needs
        // at least 110. With a cap of 8, size goes from 4 to 8.
        w->best_rate = rate;
        w->best_size = w->size;
        w->retrying = 0;
        if (w->size < w->cap) {
            w->size = w->size * 2 < w->cap ? w->size * 2 : w->cap;
            w->warming = 1;
        } else {
            w->frozen = 1;
        }
    } else if (!w->retrying && w->size != w->best_size) {
        // The size stays for one more epoch, whose rate is raised to short_rate above if that was
        // better.
        w->retrying = 1;
        w->short_rate = rate;
    } else {
        w->size = w->best_size;
        w->frozen = 1;
    }
    // Warming and retrying epochs reach this reset too, so their bytes never count in the next
    // rate.
    w->epoch_start_ms = now_ms;
    w->epoch_files = 0;
    w->epoch_bytes = 0;
}
