/*
 * The sink's forwarders (see the header).
 */
#include "transfer/fetch_sink.h"

// Only the callback is tested: sink itself is dereferenced first, so it must not be null, here and
// in the forwarders below.
void kvu_sink_request_progress(const kvu_fetch_sink *sink, int32_t received, int32_t expected) {
    if (sink->request_progress != nullptr)
        sink->request_progress(sink->user_data, received, expected);
}

void kvu_sink_request_end(const kvu_fetch_sink *sink) {
    if (sink->request_end != nullptr)
        sink->request_end(sink->user_data);
}

void kvu_sink_fetched_aside(const kvu_fetch_sink *sink, int64_t bytes) {
    if (sink->fetched_aside != nullptr)
        sink->fetched_aside(sink->user_data, bytes);
}

void kvu_sink_plan(const kvu_fetch_sink *sink, int64_t bytes) {
    if (sink->plan != nullptr)
        sink->plan(sink->user_data, bytes);
}

void kvu_sink_message(const kvu_fetch_sink *sink, const char *text) {
    if (sink->message != nullptr)
        sink->message(sink->user_data, text);
}

int32_t kvu_sink_downloader_progress(void *sink, int32_t received, int32_t expected) {
    // The void pointer carries no type, so whoever installs this callback must set user_data to a
    // kvu_fetch_sink.
    kvu_sink_request_progress(static_cast<const kvu_fetch_sink *>(sink), received, expected);
    // Constant, since the sink's callbacks return nothing that could be passed on.
    return 0;
}
