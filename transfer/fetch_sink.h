/*
 * kvu_fetch_sink: where a file's transfer reports to whoever asked for the
 * file. Each callback is called with user_data first, on the transfer's
 * thread; any may be null. Byte counts are body bytes from the server.
 *
 * The transfer only reports: what the receiver makes of the reports (a
 * percentage, a manifest save between blocks, lines for the player) is its
 * own business, and nothing it returns steers the transfer.
 */
#ifndef VELLMORA_TRANSFER_FETCH_SINK_H
#define VELLMORA_TRANSFER_FETCH_SINK_H

#include <cstdint>

struct kvu_fetch_sink {
    void *user_data;
    /* The request under way has received `received` bytes of `expected`
     * (-1: unknown); called with 0 before its first block and after each. */
    void (*request_progress)(void *user_data, int32_t received, int32_t expected);
    /* The request under way ended: what it reported counts as fetched. */
    void (*request_end)(void *user_data);
    /* Bytes fetched by a request that reports no progress (a block index). */
    void (*fetched_aside)(void *user_data, int64_t bytes);
    /* From here on the file will fetch `bytes` more than it has fetched. */
    void (*plan)(void *user_data, int64_t bytes);
    /* One line for the player. */
    void (*message)(void *user_data, const char *text);
};

/* Forwarders that skip a null callback. */
void kvu_sink_request_progress(const kvu_fetch_sink *sink, int32_t received, int32_t expected);
void kvu_sink_request_end(const kvu_fetch_sink *sink);
void kvu_sink_fetched_aside(const kvu_fetch_sink *sink, int64_t bytes);
void kvu_sink_plan(const kvu_fetch_sink *sink, int64_t bytes);
void kvu_sink_message(const kvu_fetch_sink *sink, const char *text);
/* The downloader's progress callback shape, with the sink as user data. */
int32_t kvu_sink_downloader_progress(void *sink, int32_t received, int32_t expected);

#endif
