/*
 * qerl_http_data_processor_oline: the HTTP/1.x message engine of one
 * connection, for both sides of HTTP.
 *
 * It never touches a socket. What it writes (request heads, small responses,
 * an optionally chunked outgoing body) is staged in tx_queue, which the user
 * drains with read_tx_data and sends. What the connection delivers is fed to
 * process_received_data in blocks of any size; the reader cuts lines, parses
 * the first line and the header lines, decides how the body is framed
 * (Content-Length, chunks or the end of the connection), hands body bytes to
 * the user in place and reports progress through five callbacks.
 *
 * Client side: start_http_GET sets client_mode; incoming messages must then
 * be responses. Interim 1xx responses (100, 103 Early Hints) are skipped
 * without reaching the user, at most HTTP_MAX_INTERIM_RESPONSES of them; 101
 * (a protocol switch this client never asks for) fails. A response whose
 * Transfer-Encoding does not end in chunked has no framing this reader can
 * trust and fails; Cookie lines of a response are ignored. Server side (client_mode clear):
 * incoming messages must be requests; the reader answers "100 continue" and 400 by itself.
 *
 * Text fields are fixed arrays holding NUL-terminated text; every copy into
 * them stops one character short of the array. The reader allocates nothing
 * but cookie records. The writer builds heads in stack bounded_strings, so a
 * head never exceeds BOUNDED_STRING_MAX characters.
 *
 * Closing is driven by three flags: must_close (policy for every message
 * written), close_after_rx (consumed when the awaited response is complete)
 * and close_after_tx (consumed when the queued output has drained).
 * close_connection consumes them all and lets the user close the socket.
 *
 * One thread; callbacks run synchronously inside process_received_data and
 * read_tx_data. After each callback the reader re-reads `failed`.
 *
 * Construction, the message reset and the close hand-over are in
 * http_data_processor.cpp, the writing side in http_message_writer.cpp, the
 * reading side in http_message_reader.cpp, the cookie lines in
 * http_message_cookies.cpp. Calls go one way: the reader uses the writer (to answer a
 * bad request or "Expect: 100-continue"), the core and the cookies; the
 * writer uses the core and the cookies; the core only the close callback.
 */
#ifndef VELLMORA_HTTP_HTTP_DATA_PROCESSOR_H
#define VELLMORA_HTTP_HTTP_DATA_PROCESSOR_H

#include <cstdint>

#include "http/http_cookie.h"
#include "net/socket_data_queue.h"
#include "support/bounded_string.h"

struct qerl_http_data_processor_oline;

/* Called by close_connection; the user closes the connection. */
typedef void (*http_close_connection_fn)(qerl_http_data_processor_oline *processor,
                                         void *user_data);
/* Once per incoming message when its header section is complete. Non-zero:
   go on; 0: the message fails. */
typedef int32_t (*http_message_received_fn)(qerl_http_data_processor_oline *processor,
                                            void *user_data);
/* Once per incoming message when it is complete. Non-zero: go on. */
typedef int32_t (*http_message_complete_fn)(qerl_http_data_processor_oline *processor,
                                            void *user_data);
/* One portion of body bytes (count >= 1), in order. Non-zero: go on. The
   bytes point into the caller's received block and are valid for the call. */
typedef int32_t (*http_content_data_received_fn)(qerl_http_data_processor_oline *processor,
                                                 void *user_data, const char *bytes, int32_t count);
/* Outgoing body: write up to max bytes to buffer and return their number;
   0: nothing now; -1: end of body; below -1: failure. */
typedef int32_t (*http_content_body_get_tx_data_fn)(qerl_http_data_processor_oline *processor,
                                                    void *user_data, char *buffer, int32_t max);

enum {
    HTTP_METHOD_SIZE = 32,
    HTTP_LINE_SIZE = 6000, /* the reader's line: at most 5999 characters */
    HTTP_VERSION_SIZE = 32,
    HTTP_TRANSFER_ENCODING_SIZE = 256,
    HTTP_CONTENT_TYPE_SIZE = 64,
    HTTP_REASON_SIZE = 256,
    HTTP_HOST_SIZE = 256,
    HTTP_PATH_SIZE = 256,
    HTTP_QUERY_SIZE = 256,
    HTTP_AUTH_SIZE = 64,
    HTTP_COOKIE_PREFIX_SIZE = 32,
    HTTP_TX_PORTION = 8192, /* largest outgoing body portion pulled at once */
    HTTP_CONTENT_RANGE_SIZE = 128,
    HTTP_LOCATION_SIZE = 2048, /* longest Location value kept, terminator included */
    HTTP_VALIDATOR_SIZE = 256, /* an ETag or Last-Modified value, terminator included */
};

/* Bounds on what a peer may send before a body: a head longer than these, or
   a chunk-size line longer than HTTP_CHUNK_LINE_MAX_BYTES, fails the
   processor, so that an endless head or chunk extension cannot hold the
   reader. Line ends count towards the bytes. */
enum {
    HTTP_HEAD_MAX_BYTES = 64 * 1024,
    HTTP_HEAD_MAX_LINES = 256,
    HTTP_CHUNK_LINE_MAX_BYTES = 4096,
    HTTP_MAX_INTERIM_RESPONSES = 8, /* 1xx responses skipped before the final one */
};

/* http_version_code values: 1.0 or earlier is 0 or 10, 1.1 or later 11 or 20. */
enum {
    HTTP_VERSION_0_X = 0,
    HTTP_VERSION_1_0 = 10,
    HTTP_VERSION_1_1 = 11,
    HTTP_VERSION_OTHER = 20,
};

/* content_type_code values. */
enum {
    HTTP_CONTENT_NONE = 0,
    HTTP_CONTENT_TEXT_PLAIN = 1,
    HTTP_CONTENT_TEXT_HTML = 2,
    HTTP_CONTENT_FORM_URLENCODED = 10,
    HTTP_CONTENT_XML = 11,
    HTTP_CONTENT_RSS_XML = 12,
    HTTP_CONTENT_JSON = 13,
    HTTP_CONTENT_OTHER = 99,
};

/* header_line_parse results. */
enum {
    HTTP_LINE_TAKEN = 0,
    HTTP_LINE_FATAL = 1,
    HTTP_LINE_BAD = 2,
};

struct qerl_http_data_processor_oline {
    int32_t expect_continue;   /* user: requests carry "Expect: 100-continue" */
    int32_t force_http_1_0;    /* user: heads say HTTP/1.0, no chunking, always close */
    int32_t allow_chunked_tx;  /* user: a body of non-zero length may go chunked */
    int32_t failed;            /* read_tx_data and process_received_data return -1 */
    int32_t discard_input;     /* a 400 was queued: swallow further input */
    int32_t client_mode;       /* set by start_http_GET, never cleared */
    int32_t tx_body_remaining; /* body bytes still to pull; negative: length unknown */
    int32_t close_after_tx;    /* close once the queue has drained */
    int32_t close_after_rx;    /* close once the awaited response is complete */
    int32_t must_close;        /* every message written asks to close */
    int32_t tx_chunked;        /* the outgoing body is framed in chunks */
    int32_t rx_chunked;        /* the incoming body is chunked */
    int32_t chunk_state;       /* 1 size line, 2 chunk data, 3 end of chunk data */
    int32_t chunk_remaining;   /* bytes left in the current incoming chunk */
    int32_t in_body;           /* an incoming body is being read */
    int32_t body_received;     /* body bytes of the current incoming message */
    char tx_method[HTTP_METHOD_SIZE];
    char line[HTTP_LINE_SIZE];
    int32_t line_length;
    int32_t line_complete;
    uint32_t last_char;
    char http_version[HTTP_VERSION_SIZE];
    int32_t http_version_code;
    int32_t rx_expect_continue;
    char transfer_encoding[HTTP_TRANSFER_ENCODING_SIZE];
    char content_type[HTTP_CONTENT_TYPE_SIZE];
    int32_t content_type_code;
    int32_t status_code; /* 0 for a request */
    char reason[HTTP_REASON_SIZE];
    char rx_method[HTTP_METHOD_SIZE];
    char host[HTTP_HOST_SIZE];
    char path[HTTP_PATH_SIZE];
    char query[HTTP_QUERY_SIZE];
    int32_t content_length; /* -1: no Content-Length line */
    int32_t first_line_seen;
    bounded_string first_line;
    int32_t head_bytes;        /* bytes of the current head taken so far */
    int32_t head_lines;        /* lines of the current head so far */
    int32_t chunk_line_bytes;  /* bytes of the current chunk-size or chunk-end line */
    int32_t interim_responses; /* 1xx responses skipped since the request was sent */
    int32_t rx_te_unframed;    /* a Transfer-Encoding whose last coding is not chunked */
    /* User, client: process_received_data returns right after a complete
       response, so that the bytes after it (the answer to a request sent
       behind it on the same connection) stay the user's. */
    int32_t rx_stop_at_message_end;
    int32_t rx_message_ended; /* a message completed in the last process_received_data */
    int32_t rx_taken;         /* bytes the last process_received_data took */
    /* Client: the byte range start_http_GET asks for ("Range: bytes=first-last"),
       both inclusive; tx_range_first < 0 (the default) asks for the whole resource. */
    int64_t tx_range_first;
    int64_t tx_range_last;
    /* Value of the response's Content-Range line, blanks around it dropped; empty
       when there was none. A second Content-Range line makes it "repeated", which
       no range check accepts. */
    char content_range[HTTP_CONTENT_RANGE_SIZE];
    /* Value of the response's Location line, blanks around it dropped; empty when
       there was none. location_bad is set when the line was repeated or did not
       fit, and then no redirect may follow it. */
    char location[HTTP_LOCATION_SIZE];
    int32_t location_bad;
    /* Client: validators of a copy the caller holds, sent as If-None-Match and
       If-Modified-Since; null or empty (the default) sends none. */
    const char *tx_if_none_match;
    const char *tx_if_modified_since;
    /* The response's ETag and Last-Modified values, blanks around them
       dropped; empty when there was none, or it was repeated or too long. */
    char etag[HTTP_VALIDATOR_SIZE];
    char last_modified[HTTP_VALIDATOR_SIZE];
    bool rx_etag_seen; /* an ETag line came in the current message */
    bool rx_last_modified_seen;
    /* The response's Date value, kept as the validators are: it tells whether
       they are strong (see the downloader). */
    char date[HTTP_VALIDATOR_SIZE];
    bool rx_date_seen;
    void *user_data;
    http_close_connection_fn callback_close_connection;
    http_message_received_fn callback_message_received;
    http_message_complete_fn callback_message_complete;
    http_content_data_received_fn callback_content_data_received;
    http_content_body_get_tx_data_fn callback_content_body_get_tx_data;
    char auth_user[HTTP_AUTH_SIZE];
    char auth_password[HTTP_AUTH_SIZE];
    char cookie_prefix[HTTP_COOKIE_PREFIX_SIZE];
    qerl_http_cookie *rx_cookies;
    qerl_http_cookie *tx_cookies;
    qerl_socket_data_queue tx_queue;

    qerl_http_data_processor_oline();
    ~qerl_http_data_processor_oline();
    qerl_http_data_processor_oline(const qerl_http_data_processor_oline &) = delete;
    qerl_http_data_processor_oline &operator=(const qerl_http_data_processor_oline &) = delete;

    /* ---- writer ---- */

    /* Queues a GET request; 1 queued, 0 refused. A null or empty path is "/". */
    int32_t start_http_GET(const char *host, const char *path);
    /* Queues "400 <reason>" (null or empty: "Bad request") asking to close. */
    int32_t send_response_400(const char *reason);
    /* Queues the interim "100 continue". */
    int32_t send_response_100();
    /* Copies queued output to dest; bytes copied, 0 when nothing now, -1. */
    int32_t read_tx_data(char *dest, int32_t capacity);
    /* Pulls the outgoing body from the user into tx_queue; 1 or 0. */
    int32_t fill_content_body();
    /* Lets the user close the connection and clears the close flags. */
    void close_connection();
    /* The guard: 1 when a new outgoing message must not start now. */
    int32_t message_in_progress(const char *operation);
    void add_common_headers(bounded_string &out, int32_t is_request, int32_t body_length);

    /* ---- reader ---- */

    /* Feeds received bytes: 1 all taken (or, under rx_stop_at_message_end,
       rx_taken of them up to the end of a complete message), 0 stopped
       after queueing a 400, -1 failure (also for count <= 0). */
    int32_t process_received_data(const char *data, int32_t count);
    /* Gathers one line into `line`; returns the bytes taken. */
    int32_t accumulate_line(const char *data, int32_t count);
    /* One head line: HTTP_LINE_TAKEN, HTTP_LINE_FATAL or HTTP_LINE_BAD. */
    int32_t header_line_parse(const char *text);
    int32_t parse_request_line(const char *text);
    int32_t parse_response_line(const char *text);
    int32_t try_extract_http_version_number(const char *word);
    static int32_t classify_content_type(const char *value);
    int32_t message_has_body();
    int32_t finish_header_section();
    void reset_message();

    /* ---- cookies ---- */

    /* Appends one Set-Cookie line per record of tx_cookies, front to back. */
    void add_set_cookie_lines(bounded_string &out);
    /* Takes the pairs of a Cookie value into rx_cookies; returns the count. */
    int32_t parse_cookie_header(const char *text);

  private:
    int32_t header_step(const char *data, int32_t count);
    int32_t end_of_header_section();
    int32_t body_step(const char *data, int32_t count);
    int32_t chunked_body_step(const char *data, int32_t count);
    int32_t complete_message();
    int32_t head_too_large();
    int32_t skip_interim_response();
    void empty_line();
    int32_t fail();
};

#endif
