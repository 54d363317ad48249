/*
 * Fuzz target: process_received_data on both sides of HTTP.
 *
 * Input layout: byte 0 chooses the side and the request state (bit 0 server,
 * bit 1 the request asked to close, bit 2 the request was HEAD), byte 1 the
 * size of the pieces the rest is fed in (0: one block). The callbacks read
 * every body byte they are handed, so a portion that reaches outside the
 * received block is caught by AddressSanitizer; after every call the
 * processor's bounded fields are checked for their terminators.
 */
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "http/http_data_processor.h"
#include "support/diag.h"

typedef qerl_http_data_processor_oline processor;

static uint32_t checksum;

static int32_t on_received(processor *, void *) {
    return 1;
}
static int32_t on_complete(processor *, void *) {
    return 1;
}
static void on_close(processor *, void *) {}
static int32_t on_data(processor *, void *, const char *bytes, int32_t count) {
    if (count <= 0)
        abort();
    for (int32_t i = 0; i < count; i++)
        checksum += static_cast<unsigned char>(bytes[i]);
    return 1;
}

static void check_terminated(const char *field, size_t size) {
    if (strnlen(field, size) >= size)
        abort();
}

static void check(const processor &p) {
    if (p.line_length < 0 || p.line_length >= HTTP_LINE_SIZE)
        abort();
    if (p.first_line.length < 0 || p.first_line.length > BOUNDED_STRING_MAX)
        abort();
    check_terminated(p.http_version, sizeof p.http_version);
    check_terminated(p.transfer_encoding, sizeof p.transfer_encoding);
    check_terminated(p.content_type, sizeof p.content_type);
    check_terminated(p.reason, sizeof p.reason);
    check_terminated(p.rx_method, sizeof p.rx_method);
    check_terminated(p.host, sizeof p.host);
    check_terminated(p.path, sizeof p.path);
    check_terminated(p.query, sizeof p.query);
    for (const qerl_http_cookie *c = p.rx_cookies; c != nullptr; c = c->next) {
        check_terminated(c->key, sizeof c->key);
        check_terminated(c->value, sizeof c->value);
    }
    if (p.in_body && p.rx_chunked && p.chunk_state == 2 && p.chunk_remaining <= 0)
        abort();
    if (p.in_body && !p.rx_chunked && p.content_length >= 0 && p.body_received > p.content_length)
        abort();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    diag_set_mask(0x1ff);
    if (size < 2)
        return 0;
    uint8_t mode = data[0];
    size_t piece = data[1];
    data += 2;
    size -= 2;

    processor p;
    p.callback_message_received = on_received;
    p.callback_message_complete = on_complete;
    p.callback_content_data_received = on_data;
    p.callback_close_connection = on_close;
    char out[4096];
    if (!(mode & 1)) {
        p.must_close = (mode & 2) != 0;
        if (!p.start_http_GET("fuzz", "/f"))
            abort();
        while (p.read_tx_data(out, sizeof out) > 0) {
        }
        if (mode & 4)
            strcpy(p.tx_method, "HEAD");
    }
    if (piece == 0)
        piece = size;
    for (size_t pos = 0; pos < size;) {
        size_t n = size - pos < piece ? size - pos : piece;
        /* A copy of exactly n bytes: reads past the piece hit the redzone. */
        char *block = static_cast<char *>(malloc(n));
        memcpy(block, data + pos, n);
        int32_t r = p.process_received_data(block, int32_t(n));
        free(block);
        check(p);
        pos += n;
        while (p.read_tx_data(out, sizeof out) > 0) {
        }
        if (r != 1)
            break;
    }
    return 0;
}
