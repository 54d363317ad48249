/*
 * qerl_http_downloader: fetches one resource with an HTTP GET over one TCP
 * connection and returns only when the transfer has ended.
 *
 * Two modes, chosen by the fields:
 *   file mode      (data_callback null): the body of a 200 response is
 *                  written to destination_file_name;
 *   callback mode  (data_callback set):  the body of a 200 response is handed
 *                  block by block to data_callback(user_data, bytes, count),
 *                  whose non-zero result means "go on".
 * An optional progress_callback(user_data, received, expected) hears 0 before
 * the first body block and the running total after every block, always with
 * bytes_expected (-1 when the response announced no length). In file mode an
 * optional body_observer(body_observer_user_data, bytes, count) sees every
 * block right after it was handed to the output stream, in order, so its
 * owner can digest and count the body without reading the file back; its
 * zero result aborts the download as a failed write would. An optional
 * body_writer(body_writer_user_data, output, bytes, count) takes over the
 * writing itself: each block goes to it in place of the stream (which then
 * writes nothing and is only opened and closed here), before the observer
 * sees it; its zero result fails the download as a short write. A writer may
 * keep blocks and finish writing them after download() returns: its owner
 * then completes the file.
 *
 * Stream mode (output_stream set, data_callback null): the body is written to
 * that stream, which the caller opened and keeps: the downloader neither opens,
 * closes nor removes it, and flushes it when the response ends; the body
 * observer sees every block as in file mode. The caller assembles a file from
 * several requests this way (a kept prefix, then the missing ranges).
 *
 * Ranges: with range_first >= 0 the request asks for "Range:
 * bytes=range_first-range_last" and only a 206 whose Content-Range is exactly
 * "bytes range_first-range_last/range_total" is accepted, with a body of
 * exactly range_last - range_first + 1 bytes; a 206 for another range or
 * another total fails before any byte is taken. A 200 (a server that ignores
 * ranges, or a resource that changed) fails too, before any byte is taken,
 * with range_ignored set: the caller then starts over with a plain request.
 *
 * Use: construct, set_connection(host, port, use_ssl), write data_callback /
 * progress_callback / user_data directly, then one download(), then destroy.
 *
 * Request ahead: send_ahead(host, path) connects (or takes a lent
 * connection) and sends the GET as soon as the connection is up, before the
 * caller has chosen where the answer goes; the server then prepares it while
 * the caller finishes other work. A connect (and TLS handshake) that cannot
 * finish at once is moved on by advance_ahead(), which the owner calls
 * whenever it can (the route's turn hook): it sends the request the moment
 * the connection is up, and then takes the answer's first bytes into a
 * buffer of at most QERL_DOWNLOAD_AHEAD_BUFFER bytes, so the server's
 * sending is not held up by a full receive window. An answer that is
 * whole in the buffer (a 200 with a Content-Length, no transfer coding, no
 * close, nothing after it) hands its connection back to the lender at once,
 * so the run's next request can use it before this answer is read. The download() that
 * follows, for the same path without a range, reads that answer (the
 * buffered bytes first) instead of connecting again; any other download()
 * drops it first. send_ahead and advance_ahead are silent: whatever failed
 * there (nothing is kept then) is met again, and reported, by the download
 * itself.
 * download() returns 1 only when a complete 200 response arrived: complete by
 * its Content-Length or its last chunk, or, for a body without length or
 * chunking, ended by the server closing the connection cleanly. Any other end
 * is 0; in file mode the file is then missing, partial or removed. After a
 * failed read a partial file is kept when a progress callback is set (its
 * owner knows how far the transfer got) or when the counts match, and is
 * removed otherwise; a file this download never opened is left alone.
 *
 * Waiting: every connect, write and read wait lasts at most 5000 ms. A wait
 * that ends without moving a byte is followed by another; once
 * max_silent_waits such waits have passed in a row (default
 * QERL_DOWNLOAD_MAX_SILENT_WAITS = 6, so 30 s of silence) the download fails
 * as a failed write or read. A server that pauses for several seconds
 * therefore still succeeds, and one that stays connected and silent cannot
 * hold the player for ever. A trickle is bounded too: whenever
 * low_speed_window_ms (default 30000) pass in which fewer than
 * low_speed_bytes (default 1024) arrived, the download fails as a failed
 * read. A slow but moving download (above 34 bytes a second on average over
 * each window) still completes, however long it takes.
 *
 * Size: max_body_bytes (default -1, none) bounds the body of the response. A
 * stated Content-Length above it is refused before any file is opened, and a
 * body that grows past it is refused as it streams, before the excess is
 * written; in file mode the file this download opened is then removed. Body
 * counts are 64-bit; the progress callback hears them saturated at INT32_MAX.
 *
 * Memory: a 128 KiB receive buffer and an 8192-byte send buffer on the
 * stack, the processor for the length of one download, the output stream's
 * 64 KiB buffer, and while a request is out ahead at most
 * QERL_DOWNLOAD_AHEAD_BUFFER bytes of its answer; nothing grows with the
 * size of the resource.
 *
 * Connections: without a lender (the default) every download opens its own
 * connection and asks the server to close it ("Connection: close"). With a
 * lender (transfer/connection_pool) the request leaves that line out, the
 * connection is taken from the lender when it holds an open one for the same
 * scheme, host and port, and is handed back after a complete response that
 * lets it stay open (HTTP/1.1 without "Connection: close", nothing after the
 * response). A taken connection that fails before any byte of an answer
 * arrived (the server closed it while it was idle) is replaced once by a
 * fresh one, and so is a connection on which the server stayed silent until
 * the wait bound below gave up, when nothing of an answer had arrived and a
 * stall allowance (below) bounds the waiting.
 *
 * Redirects: a 301, 302, 303, 307 or 308 with a Location is followed, at most
 * QERL_DOWNLOAD_MAX_REDIRECTS hops, to the same server or another, over the
 * same request (range included); the Location is resolved strictly
 * (http/redirect_location.h), https to http is refused. A redirect's own body
 * is discarded (at most QERL_DOWNLOAD_REDIRECT_BODY_MAX bytes). Trust is not
 * affected: the caller checks what arrives wherever it came from.
 *
 * Stalls: stall_budget_ms, when set, is the run's allowance of silent waiting
 * shared by every downloader of the run: each wait that ends without a byte
 * subtracts its length, waits are cut to what is left, and once it is used
 * up every download fails at its first wait. So a server that accepts and
 * then goes silent ends the whole run within that allowance plus one wait.
 *
 * Invariant: output_file is null whenever download() is not running.
 */
#ifndef VELLMORA_HTTP_HTTP_DOWNLOADER_H
#define VELLMORA_HTTP_HTTP_DOWNLOADER_H

#include <cstdint>
#include <cstdio>

#include "http/http_data_processor.h"
#include "http/redirect_location.h"
#include "net/socket_layer.h"
#include "net/tcp_socket.h"
#include "support/bounded_string.h"

/* A lender of open connections: take swaps an idle open connection for key
 * ("scheme://host:port") into *into (which is unconnected) and returns 1, or
 * returns 0; give takes the open connection *from for key (swapping an
 * unconnected one back) or closes it. pool is handed back to both. */
typedef int32_t (*qerl_connection_take_fn)(void *pool, const char *key, qerl_tcp_socket *into);
typedef void (*qerl_connection_give_fn)(void *pool, const char *key, qerl_tcp_socket *from);
struct qerl_connection_lender {
    qerl_connection_take_fn take;
    qerl_connection_give_fn give;
    void *pool;
};

/* Called by a downloader of the run at every turn of its receive loop (each
 * read, and before each wait), so that the run's other exchanges (requests
 * sent ahead) move on meanwhile; it must return at once and never call back
 * into the downloader that called it (turning, which it may only look at). */
struct qerl_http_downloader;
typedef void (*qerl_download_turn_hook)(void *user, const qerl_http_downloader *turning);

/* Called by a downloader of the run in place of a wait on its own
 * connection (own) when nothing is there: waits at most timeout_ms for
 * bytes on own or on the run's other exchanges, so that their answers are
 * taken while they arrive rather than at the current download's next read.
 * QERL_WAIT_OWN: own has something (or the hook did not wait);
 * QERL_WAIT_OTHER: another exchange has, and the next turn takes it;
 * QERL_WAIT_NONE: the time ran out with nothing anywhere. */
enum { QERL_WAIT_OWN = 0, QERL_WAIT_OTHER = 1, QERL_WAIT_NONE = 2 };
typedef int32_t (*qerl_download_wait_hook)(void *user, qerl_tcp_socket *own, int32_t timeout_ms);

/* The run's latest name lookup, which its downloaders share: a run of many
 * files looks its server up once a minute, not once per request (without a
 * resolver cache on the machine every lookup is a round trip to a DNS
 * server). Kept QERL_HOST_LOOKUP_KEEP_MS, so a server that moves is found
 * again within a run. */
struct qerl_host_lookup {
    char host[HTTP_REDIRECT_HOST_SIZE]; /* empty: nothing looked up yet */
    ipv4_socket_address address;
    uint32_t looked_up_ms; /* platform_tick_count at the lookup */
};

/* How a run reaches its update server, for every downloader it makes: the
 * scheme (1: https), the lender and stall allowance the run shares, the
 * hook its downloaders call at each turn of their receive loops, and the
 * lookup they share (each null for none). */
struct qerl_server_route {
    int32_t use_tls;
    const qerl_connection_lender *lender;
    int64_t *stall_budget_ms;
    qerl_download_turn_hook turn_hook;
    void *turn_hook_user;
    qerl_host_lookup *lookup;
    qerl_download_wait_hook wait_hook; /* called with turn_hook_user; null: own waits */
};

typedef int32_t (*qerl_download_data_callback)(void *user_data, const char *bytes, int32_t count);
typedef int32_t (*qerl_download_progress_callback)(void *user_data, int32_t received,
                                                   int32_t expected);
typedef int32_t (*qerl_download_body_observer)(void *user_data, const char *bytes, int32_t count);
typedef int32_t (*qerl_download_body_writer)(void *user_data, FILE *output, const char *bytes,
                                             int32_t count);

enum {
    QERL_DOWNLOAD_WAIT_MS = 5000,                 /* one connect, write or read wait */
    QERL_DOWNLOAD_BLOCK_SIZE = 8192,              /* send and receive buffer, bytes */
    QERL_DOWNLOAD_MAX_SILENT_WAITS = 6,           /* waits in a row without a byte */
    QERL_DOWNLOAD_OUTPUT_BUFFER_SIZE = 64 * 1024, /* stdio buffer of the output file, bytes */
    QERL_DOWNLOAD_LOW_SPEED_BYTES = 1024,         /* fewest bytes per window */
    QERL_DOWNLOAD_LOW_SPEED_WINDOW_MS = 30000,    /* the low-speed window */
    QERL_DOWNLOAD_MAX_REDIRECTS = 5,              /* hops followed for one download */
    QERL_HOST_LOOKUP_KEEP_MS = 60000,             /* a shared lookup's life */
    QERL_DOWNLOAD_REDIRECT_BODY_MAX = 64 * 1024,  /* a redirect's body, bytes discarded */
    QERL_CONNECTION_KEY_SIZE = HTTP_REDIRECT_HOST_SIZE + 32, /* "https://" host ":" port */
    /* Answer bytes a request sent ahead takes before its download, bytes:
     * a whole file of 1 MiB with its head, so that files of that size
     * arrive side by side. */
    QERL_DOWNLOAD_AHEAD_BUFFER = 1024 * 1024 + 16 * 1024,
};

struct qerl_http_downloader {
    int32_t use_ssl;
    int32_t port; /* host byte order */
    ipv4_socket_address server_address;
    bounded_string destination_file_name; /* empty: no file mode */
    FILE *output_file;                    /* open only while a file-mode body is written */
    int64_t bytes_expected;               /* content_length of the current response, -1 none */
    int64_t bytes_received;               /* body bytes taken in the current download */
    qerl_tcp_socket connection;
    qerl_download_data_callback data_callback;
    qerl_download_progress_callback progress_callback;
    void *user_data;
    /* Silent 5000 ms waits accepted in a row before a download fails (>= 1). */
    int32_t max_silent_waits;
    /* Bytes (received, head included) that must arrive in every window of
       low_speed_window_ms milliseconds; both >= 1 when download() runs. */
    int32_t low_speed_bytes;
    int32_t low_speed_window_ms;
    /* Largest body accepted, bytes; -1 (the default) for no bound. */
    int64_t max_body_bytes;
    /* Set by download() when the body was refused for passing max_body_bytes. */
    int32_t body_too_long;
    /* Set while the current response was accepted by callback_message_received. */
    int32_t message_accepted;
    /* Stream mode: the caller's open stream the body goes to; null (the default)
       for file or callback mode. */
    FILE *output_stream;
    /* Range asked for, both ends inclusive, and the resource's total size it must
       be part of; range_first -1 (the default) asks for the whole resource. */
    int64_t range_first;
    int64_t range_last;
    int64_t range_total;
    /* Set by download() when a range request was answered with a 200. */
    int32_t range_ignored;
    /* File and stream mode: sees each body block written; null (the default) for none. */
    qerl_download_body_observer body_observer;
    void *body_observer_user_data;
    /* File mode only: writes each body block in place of the stream; null
       (the default) for the stream's own buffered writes. */
    qerl_download_body_writer body_writer;
    void *body_writer_user_data;
    /* Nonzero: a 404 answer is an outcome the caller expects and reports
       itself (a resource that may be absent); the downloader prints nothing
       for it and sets not_found. */
    int32_t quiet_not_found;
    /* Set by download() when the answer was a 404 under quiet_not_found. */
    int32_t not_found;
    /* Validators of a copy the caller holds (null: none): sent as
       If-None-Match / If-Modified-Since, and a 304 answer then counts as a
       complete download without a body, with not_modified set. */
    const char *if_none_match;
    const char *if_modified_since;
    int32_t not_modified;
    /* The validators of the last response (see the processor's fields). */
    char etag[HTTP_VALIDATOR_SIZE];
    char last_modified[HTTP_VALIDATOR_SIZE];
    /* The path of the download under way, named in its diagnostics when no
       destination file is (stream and callback mode). */
    bounded_string request_path;
    /* Lender of kept-alive connections; null (the default) for one connection
       per download with "Connection: close". Not owned. */
    const qerl_connection_lender *lender;
    /* The run's remaining allowance of silent waiting, milliseconds, shared by
       every downloader of the run; null (the default) for none. Not owned. */
    int64_t *stall_budget_ms;
    /* Set by download(): some exchange ran on a connection from the lender. */
    int32_t connection_reused;
    /* Set by download(): redirects followed. */
    int32_t redirects_followed;
    /* The route's hook, called at each turn of the receive loop; null for none. */
    qerl_download_turn_hook turn_hook;
    void *turn_hook_user;
    /* The route's shared lookup of the server's name; null: look up every time. */
    qerl_host_lookup *lookup;
    /* The route's wait hook, called with turn_hook_user; null: waits on the
       connection alone. */
    qerl_download_wait_hook wait_hook;

    qerl_http_downloader();
    ~qerl_http_downloader();
    qerl_http_downloader(const qerl_http_downloader &) = delete;
    qerl_http_downloader &operator=(const qerl_http_downloader &) = delete;

    /* Resolves host and stores port and use_ssl; 1 when resolved, else 0. */
    int set_connection(const char *host, int32_t port, int32_t use_ssl);
    /* set_connection with the route's scheme, and its lender and stall
     * allowance; a null route is plain HTTP with neither. */
    int set_route(const char *host, int32_t port, const qerl_server_route *route);
    /* File mode into destination; refused when data_callback is set. 1 success, 0 failure. */
    int download(const char *host, const char *path, const char *destination);
    /* Mode chosen by the fields; host is the Host header text. 1 success, 0 failure. */
    int download(const char *host, const char *path);
    /* Sends the GET for path ahead of download(host, path); 1 when the
     * request is out or its connect is under way, 0 when nothing is kept. */
    int send_ahead(const char *host, const char *path);
    /* Moves the request sent ahead on without waiting: finishes its connect
     * and TLS handshake, sends it once the connection is up, then takes what
     * has arrived of its answer into the ahead buffer. 1 while a request is
     * kept, 0 when none is (nothing was sent ahead, or it failed and was
     * dropped silently). */
    int advance_ahead();
    /* 1 when the whole answer to the request sent ahead is in its buffer
     * and its connection went back to the lender (see take_answer_ahead):
     * it holds memory but no connection. */
    int ahead_done() const { return ahead_complete; }
    /* Sends the GET for path ahead of download(host, path) on carrier's
     * connection, behind carrier's own request sent ahead (HTTP/1.1
     * pipelining), when carrier can_carry_behind(). Its answer follows
     * carrier's on the connection carrier's request went out on (or rides
     * on, behind others): once carrier's answer has arrived whole
     * (taken ahead or read by its download), carrier hands the connection
     * on to this downloader with whatever of this answer came with it. When
     * carrier's answer ends the connection's use (a close, a failure, an
     * answer framed by chunks or by the close, its drop), this request is
     * dropped silently and its download asks again on a connection of its
     * own. 1 when the request is out, 0 when nothing is kept. */
    int send_behind(qerl_http_downloader *carrier, const char *host, const char *path);
    /* When a request may go out behind this one's (send_behind): the
     * requests on its connection up to this one's, which is the last there;
     * else 0. The connection must have carried a kept-alive HTTP/1.1
     * answer already, and hold fewer than most requests. */
    int32_t can_carry_behind(int32_t most) const;
    /* The connection a request sent ahead takes its answer from now, for
     * a wait on the run's connections: null when none is to be read (no
     * request out, its connect under way, riding behind another, its answer
     * whole or its buffer full, or its download reads it). */
    qerl_tcp_socket *connection_to_read();
    /* 1 while this downloader's request rides behind another's answer and
     * has no connection of its own yet. */
    int rides_behind() const { return predecessor != nullptr; }
    /* 1 once the run saw a request that rode behind another's be handed
     * its connection and get no answer: the server does not take requests
     * sent behind others, and none should go that way again. */
    int32_t ride_unanswered;
    /* 1 once the head of the answer to the download under way was accepted
     * (a 200, or the 206 of a range): its body is coming. */
    int answer_accepted() const;
    /* 1 when nothing more of the current answer can be read: the connection
     * is closed and no byte taken ahead is left (nor its close). An answer
     * held whole never ends this way: its connection went to the lender,
     * and its last bytes may still be in the read being handed on. */
    int answer_ended() const {
        return !ahead_complete && connection.state == qerl_tcp_socket::unconnected &&
               ahead_filled == ahead_taken && !ahead_closed;
    }

    /* Processor callbacks; user_data is the downloader. */
    static void callback_close_connection(qerl_http_data_processor_oline *processor,
                                          void *user_data);
    static int32_t callback_message_received(qerl_http_data_processor_oline *processor,
                                             void *user_data);
    static int32_t callback_message_complete(qerl_http_data_processor_oline *processor,
                                             void *user_data);
    static int32_t callback_content_data_received(qerl_http_data_processor_oline *processor,
                                                  void *user_data, const char *bytes,
                                                  int32_t count);
    static int32_t callback_content_body_get_tx_data(qerl_http_data_processor_oline *processor,
                                                     void *user_data, char *buffer, int32_t max);

  private:
    /* Outcomes of one exchange (request and response). */
    enum { EXCHANGE_FAILED = 0, EXCHANGE_OK = 1, EXCHANGE_REDIRECT = 2 };

    char *output_buffer; /* stdio buffer of output_file, freed when it closes */
    /* The exchange sent ahead: its processor (null when none), its path, and
       whether the request is out (else its connect is still under way and
       the processor holds the whole request). */
    qerl_http_data_processor_oline *ahead;
    bounded_string ahead_path;
    int32_t ahead_sent;
    int32_t ahead_reused; /* the request sent ahead went out on a lent connection */
    /* Bytes of the answer taken ahead (advance_ahead), read by the
     * download before the connection: ahead_buffer holds ahead_filled bytes,
     * ahead_taken of them already handed on. Freed with the exchange. */
    char *ahead_buffer;
    int32_t ahead_filled;
    int32_t ahead_taken;
    int32_t ahead_closed;   /* the connection ended after ahead_filled bytes */
    int32_t ahead_capacity; /* bytes allocated at ahead_buffer */
    /* The whole answer is in the buffer and the connection was handed back;
     * ahead_answer_length: its bytes, head and body, once its head is in
     * (0 before, -1 when it is not an answer judged whole by its length). */
    int32_t ahead_complete;
    int64_t ahead_answer_length;
    char ahead_key[QERL_CONNECTION_KEY_SIZE]; /* the lender's key of its connection */
    /* Pipelining: the downloader whose request went out behind this one's
     * on this connection, and the one this request rides behind (each
     * null for none; the pair always points at each other). After a
     * request behind ours was dropped, successor_lost keeps the connection
     * from being handed to anyone: an answer nobody reads is on its way.
     * rode: this request went out behind another's. */
    qerl_http_downloader *successor;
    qerl_http_downloader *predecessor;
    int32_t successor_lost;
    int32_t rode;
    int32_t in_download; /* download() runs: advance_ahead leaves this one alone */
    /* The Host text of the download's first hop, whose address is the one
       set_connection resolved; a redirect to another host resolves its own. */
    char resolved_host[HTTP_REDIRECT_HOST_SIZE];
    /* State of the current exchange: its connection came from the lender; it
       may be retried once on a fresh connection; the retry is wanted; the
       server stayed silent; the response lets the connection stay open;
       bytes followed the response; bytes of an answer received. */
    int32_t reused_now;
    int32_t may_retry;
    int32_t retry_wanted;
    int32_t stalled;
    int32_t keeps_alive;
    int32_t leftover;
    int64_t answer_bytes;
    int64_t redirect_body_bytes;
    char redirect_location[HTTP_LOCATION_SIZE];

    void drop_ahead();
    int exchange(qerl_http_data_processor_oline *processor, int32_t request_sent);
    int exchange_ahead(const http_request_target *target);
    int fetch(const http_request_target *target);
    int open_connection(const http_request_target *target);
    void begin_exchange(int32_t reused, int32_t retry_allowed);
    void finish_exchange(const qerl_http_data_processor_oline *processor, const char *key,
                         int outcome);
    int32_t silent_wait_ms() const;
    void charge_silence(uint32_t start_ms);
    int follow_redirects(http_request_target *target, int outcome);
    static void report_connect_failed();
    static void report_unable_to_start();

    int send_request(qerl_http_data_processor_oline *processor);
    int receive_response(qerl_http_data_processor_oline *processor);
    /* The next bytes of the answer, at most size: those taken ahead first
     * (*bytes then points into the ahead buffer, which stays as it is until
     * the next call: no copy), then the connection's into buffer (*bytes is
     * buffer). The count as qerl_tcp_socket::nonblocking_read's. */
    int32_t read_answer(char *buffer, int32_t size, const char **bytes);
    int take_answer_ahead();
    void hand_back_whole_answer();
    void settle_after_answer(const qerl_http_data_processor_oline *processor, const char *bytes,
                             int32_t got, int32_t end_at);
    void lose_successor();
    void leave_predecessor();
    int take_connection(qerl_tcp_socket *from, const char *first, int32_t first_count,
                        const char *second, int32_t second_count);
    int send_ahead_request();
    void fail_read();
    int32_t refuse_long_body();
    int close_output_file();
    int32_t accept_status(const qerl_http_data_processor_oline *processor);
    int range_complete() const;
    /* File mode: one body block to the writer or the stream; 0 (reported) on failure. */
    int write_body(const char *bytes, int32_t count);
};

#endif
