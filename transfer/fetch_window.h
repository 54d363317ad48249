/*
 * kvu_fetch_window: how many requests a run keeps out at once, each on a
 * connection of its own, so that the server and the network work on the
 * next files while the current one arrives. On a link with a long round
 * trip a file of a few KiB costs one round trip; with w requests out, w
 * files share it.
 *
 * More connections are not free: on a slow or shaky link they compete with
 * each other and with the player's other traffic. So the window starts at
 * KVU_FETCH_WINDOW_START and doubles (up to the cap) only while that raises the
 * throughput: after each epoch (at least KVU_FETCH_EPOCH_FILES_PER_SLOT
 * files per request out, and KVU_FETCH_EPOCH_MIN_MS), the bytes per
 * millisecond are compared with the best epoch so far; a rise of at least
 * KVU_FETCH_GROWTH_PERCENT grows the window, anything less takes it back to
 * the best size and stops the growth for the run. The epoch right after a
 * growth is not judged: the new connections are still in their handshakes
 * and TCP slow start, and would make a wider window look no better. One
 * epoch is a noisy measure (W2 at 20 ms: a wider window measured from 4%
 * to 77% faster in runs alike), so a wider window that falls short gets one
 * more epoch, and the better of its two is judged. It never passes the
 * build's cap (VELLMORA_MAX_CONNECTIONS), and a cap of 1 sends nothing ahead.
 *
 * An answer that arrived whole ahead of its turn (http/http_downloader.h)
 * has given its connection back and no longer holds a place of the window,
 * nor does a request riding behind another on its connection (see
 * transfer/file_fetch.h). What bounds them is memory: at most
 * KVU_FETCH_AHEAD_MAX requests out or answers held, and new ones only while
 * the answers they may hold (each at most QERL_DOWNLOAD_AHEAD_BUFFER) stay
 * under KVU_FETCH_AHEAD_BYTES.
 *
 * The window changes only when requests go out, never what is fetched, in
 * which order files are checked and placed, or what the player is told.
 */
#ifndef VELLMORA_TRANSFER_FETCH_WINDOW_H
#define VELLMORA_TRANSFER_FETCH_WINDOW_H

#include <cstdint>

#ifndef VELLMORA_MAX_CONNECTIONS
#define VELLMORA_MAX_CONNECTIONS 8
#endif
/* 1: a request may ride behind another on its connection (see
 * transfer/file_fetch.h); 0 for a server or cache known to mishandle it. */
#ifndef VELLMORA_PIPELINING
#define VELLMORA_PIPELINING 1
#endif

enum {
    KVU_FETCH_WINDOW_CAP = VELLMORA_MAX_CONNECTIONS,
    KVU_FETCH_WINDOW_START = 4,
    KVU_FETCH_EPOCH_FILES_PER_SLOT = 2,
    KVU_FETCH_EPOCH_MIN_MS = 40,
    KVU_FETCH_GROWTH_PERCENT = 10,
    /* Requests out or answers held at once. On a link with a long round
     * trip, files of a few KiB are checked and placed far faster than one
     * per round trip: this many in flight keep the link busy. */
    KVU_FETCH_AHEAD_MAX = 64,
    /* Bytes the answers out or held may take, counted at their records'
     * sizes (at most QERL_DOWNLOAD_AHEAD_BUFFER each): a request goes out
     * only while the sum is below this, so it is passed by one answer at
     * most. */
    KVU_FETCH_AHEAD_BYTES = 12 * 1024 * 1024,
    /* Requests on one connection at once when they ride behind each other
     * (the first one's included). */
    KVU_FETCH_BEHIND_MAX = 8,
};

struct kvu_fetch_window {
    int32_t size;      /* requests out at once, the current file's included */
    int32_t cap;       /* 1 .. KVU_FETCH_WINDOW_CAP */
    int32_t frozen;    /* growth stopped for the run */
    int32_t started;   /* an epoch is under way */
    int32_t warming;   /* the epoch under way follows a growth: not judged */
    int32_t retrying;  /* the last judged epoch of this wider window fell short */
    double short_rate; /* its rate, bytes per millisecond */
    uint32_t epoch_start_ms;
    int32_t epoch_files;
    int64_t epoch_bytes;
    double best_rate; /* bytes per millisecond of the best epoch, 0 before any */
    int32_t best_size;
};

/* A window of KVU_FETCH_WINDOW_START (or cap, when smaller) that may grow to cap. */
void kvu_fetch_window_init(kvu_fetch_window *w, int32_t cap);
/* One file's transfer ended after fetching bytes; now_ms is a millisecond
 * tick. May change w->size at the end of an epoch. */
void kvu_fetch_window_file_done(kvu_fetch_window *w, int64_t bytes, uint32_t now_ms);

#endif
