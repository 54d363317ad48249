/*
 * The HTTP downloader: one GET, one connection, blocking until the end.
 *
 * download() connects, builds a processor on its stack, queues the request,
 * sends it completely, then feeds every received block to the processor,
 * whose callbacks (below) open the output file, take the body and close the
 * connection once the response is complete. The receive loop ends when the
 * connection is unconnected: closed by callback_close_connection after a
 * complete response, or dropped on a failed read or a close by the server.
 *
 * Outcome rules, in one place:
 *   - success needs a 200 response that the processor completed, or whose
 *     body (no Content-Length, not chunked) was ended by a clean close;
 *   - anything the server sends after the completed response is ignored: it
 *     may neither reopen (and so truncate) the output file nor turn the
 *     finished exchange into a failure;
 *   - on a failed read a partial file is kept when a progress callback is
 *     set (its owner knows how far the transfer got), kept when the counts
 *     match, and removed otherwise.
 *   - a body past max_body_bytes fails the download before the excess is
 *     handed on; a file this download opened for it is removed;
 *   - a connection that moves fewer than low_speed_bytes in a window of
 *     low_speed_window_ms fails as a failed read, unless the response
 *     completed in that very read.
 *
 * Invariant: output_file is null whenever download() is not running; every
 * return path of download() goes through close_output_file().
 */
#include "http/http_downloader.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "http/http_data_processor.h"
#include "platform/clock.h"
#include "platform/durable_file.h"
#include "support/diag.h"
#include "support/escaped_text.h"
#include "http/http_text.h"

namespace {

/* The output file's stdio buffer (QERL_DOWNLOAD_OUTPUT_BUFFER_SIZE). Body
 * blocks are at most 8192 bytes, and the default stream buffer writes them
 * 4096 bytes at a time; 64 KiB writes cut those system calls sixteenfold
 * while the buffer stays small enough to be warm in the cache when it is
 * written out (larger buffers measured no faster). stdio sizes a buffer it
 * allocates itself by the file system's block size, so the downloader owns
 * this one. */

/* Bytes asked of one socket read while receiving (see receive_response). */
enum { RECEIVE_READ_SIZE = 128 * 1024 };

const char *const WRITE_FAILED_MESSAGE =
    "Warning in qerl_http_downloader::callback_content_data_received(), unable to write all data "
    "to disk.  Bailing.";

void report(const char *text, int32_t level) {
    diag_print(text, level);
}

void report_with_name(const char *head, const char *name, const char *tail, int32_t level) {
    bounded_string msg;
    msg.append(head).append(name).append(tail);
    diag_print(msg.c_str(), level);
}

/*
 * In file mode, every WRITEBACK_STEP body bytes the written data is handed
 * to the disk without waiting for it. The updater makes a placed file durable
 * before its manifest records it; starting the writeback while the network
 * still delivers means that final sync finds little left to write.
 */
enum { WRITEBACK_STEP = 8 * 1024 * 1024 };

/* Empties the stream's buffer into the file and starts its writeback; 0 when the
 * buffer cannot be written, which fails the download like a short fwrite. */
int start_writeback(FILE *output) {
    if (fflush(output) != 0) {
        report(WRITE_FAILED_MESSAGE, DIAG_ERROR);
        return 0;
    }
    platform_start_writeback(output);
    return 1;
}

/* A body count as the 32-bit progress callback hears it: a body past 2 GiB
 * reads as INT32_MAX rather than wrapping negative. */
int32_t progress_count(int64_t count) {
    return count > INT32_MAX ? INT32_MAX : int32_t(count);
}

/* The low-speed rule over one window of the receive loop. */
struct speed_window {
    uint32_t start_ms; /* platform_tick_count at the window's start */
    int64_t bytes;     /* bytes received since then */
};

/* 1 when the window has run its length with too few bytes; a window that ran
 * its length with enough bytes starts over. Tick differences are taken in
 * unsigned arithmetic, so the counter's wrap does not matter. */
int window_too_slow(speed_window *w, int32_t window_ms, int32_t min_bytes) {
    uint32_t now = platform_tick_count();
    if (now - w->start_ms < uint32_t(window_ms))
        return 0;
    if (w->bytes < min_bytes)
        return 1;
    w->start_ms = now;
    w->bytes = 0;
    return 0;
}

/* The low-speed rule of d (see the header); reports when it ends the download. */
int too_slow(const qerl_http_downloader *d, speed_window *w) {
    if (!window_too_slow(w, d->low_speed_window_ms, d->low_speed_bytes))
        return 0;
    bounded_string msg;
    msg.append_format("Error in qerl_http_downloader::download(), fewer than %d bytes arrived "
                      "in %d ms.",
                      int(d->low_speed_bytes), int(d->low_speed_window_ms));
    report(msg.text, DIAG_ERROR);
    return 1;
}

/* Values of message_accepted: no response taken yet in this download; a 200
 * response accepted (in file mode: its output file opened); that response
 * completed by the processor (and its file closed and flushed); a redirect
 * being read, and complete. */
enum {
    MESSAGE_NONE = 0,
    MESSAGE_ACCEPTED = 1,
    MESSAGE_COMPLETE = 2,
    MESSAGE_REDIRECT = 3,   /* a redirect with a usable Location: its body is discarded */
    MESSAGE_REDIRECTED = 4, /* that redirect complete */
};

} // namespace

qerl_http_downloader::qerl_http_downloader()
    : use_ssl(0), port(0), server_address(), output_file(nullptr), bytes_expected(-1),
      bytes_received(0), data_callback(nullptr), progress_callback(nullptr), user_data(nullptr),
      max_silent_waits(QERL_DOWNLOAD_MAX_SILENT_WAITS),
      low_speed_bytes(QERL_DOWNLOAD_LOW_SPEED_BYTES),
      low_speed_window_ms(QERL_DOWNLOAD_LOW_SPEED_WINDOW_MS), max_body_bytes(-1), body_too_long(0),
      message_accepted(MESSAGE_NONE), output_stream(nullptr), range_first(-1), range_last(-1),
      range_total(-1), range_ignored(0), body_observer(nullptr), body_observer_user_data(nullptr),
      body_writer(nullptr), body_writer_user_data(nullptr), quiet_not_found(0), not_found(0),
      if_none_match(nullptr), if_modified_since(nullptr), not_modified(0), request_path(),
      lender(nullptr), stall_budget_ms(nullptr), connection_reused(0), redirects_followed(0),
      turn_hook(nullptr), turn_hook_user(nullptr), lookup(nullptr), wait_hook(nullptr),
      ride_unanswered(0), output_buffer(nullptr), ahead(nullptr), ahead_sent(0), ahead_reused(0),
      ahead_buffer(nullptr), ahead_filled(0), ahead_taken(0), ahead_closed(0), ahead_capacity(0),
      ahead_complete(0), ahead_answer_length(0), successor(nullptr), predecessor(nullptr),
      successor_lost(0), rode(0), in_download(0), reused_now(0), may_retry(0), retry_wanted(0),
      stalled(0), keeps_alive(0), leftover(0), answer_bytes(0), redirect_body_bytes(0) {
    memset(&server_address, 0, sizeof server_address);
    resolved_host[0] = '\0';
    ahead_key[0] = '\0';
    redirect_location[0] = '\0';
    etag[0] = '\0';
    last_modified[0] = '\0';
}

qerl_http_downloader::~qerl_http_downloader() {
    close_output_file();
    drop_ahead();
}

int qerl_http_downloader::close_output_file() {
    if (output_file == nullptr)
        return 1;
    if (output_file == output_stream) {
        /* The caller's stream stays open; its bytes must be out all the same. */
        int flushed = fflush(output_file) == 0;
        output_file = nullptr;
        if (!flushed)
            report(WRITE_FAILED_MESSAGE, DIAG_ERROR);
        return flushed;
    }
    /* The last buffered bytes reach the disk here, so a full disk may show
     * only now. */
    int ok = fclose(output_file) == 0;
    output_file = nullptr;
    free(output_buffer);
    output_buffer = nullptr;
    if (!ok)
        report(WRITE_FAILED_MESSAGE, DIAG_ERROR);
    return ok;
}

int qerl_http_downloader::set_connection(const char *host, int32_t port_number,
                                         int32_t ssl_wanted) {
    if (host == nullptr) {
        report("Error in qerl_http_downloader::set_connection(), NULL host name.", DIAG_USAGE);
        return 0;
    }
    use_ssl = ssl_wanted;
    port = port_number;
    uint32_t now = platform_tick_count();
    if (lookup != nullptr && lookup->host[0] != '\0' && strcasecmp(lookup->host, host) == 0 &&
        now - lookup->looked_up_ms < uint32_t(QERL_HOST_LOOKUP_KEEP_MS)) {
        server_address = lookup->address;
        return 1;
    }
    if (!resolve_ipv4_address(host, &server_address))
        return 0;
    if (lookup != nullptr && strlen(host) < sizeof lookup->host) {
        http_copy_text(lookup->host, sizeof lookup->host, host);
        lookup->address = server_address;
        lookup->looked_up_ms = now;
    }
    return 1;
}

int qerl_http_downloader::set_route(const char *host, int32_t port_number,
                                    const qerl_server_route *route) {
    if (route != nullptr) {
        lender = route->lender;
        stall_budget_ms = route->stall_budget_ms;
        turn_hook = route->turn_hook;
        turn_hook_user = route->turn_hook_user;
        lookup = route->lookup;
        wait_hook = route->wait_hook;
    }
    return set_connection(host, port_number, route != nullptr ? route->use_tls : 0);
}

int qerl_http_downloader::download(const char *host, const char *path, const char *destination) {
    if (host == nullptr) {
        report("Error in qerl_http_downloader::download(), NULL host.", DIAG_USAGE);
        return 0;
    }
    if (path == nullptr) {
        report("Error in qerl_http_downloader::download(), NULL path.", DIAG_USAGE);
        return 0;
    }
    if (destination == nullptr) {
        report("Error in qerl_http_downloader::download(), NULL destination file name.",
               DIAG_USAGE);
        return 0;
    }
    if (data_callback != nullptr) {
        report("Error in qerl_http_downloader::download(), attempt to do file based download "
               "after setting data callback.",
               DIAG_USAGE);
        return 0;
    }
    destination_file_name.clear();
    destination_file_name.append(destination);
    return download(host, path);
}

void qerl_http_downloader::report_connect_failed() {
    report("Error in qerl_http_downloader::download(), connect failed.", DIAG_CONNECT);
}

void qerl_http_downloader::report_unable_to_start() {
    report("Error in qerl_http_downloader::download(), unable to start HTTP GET?", DIAG_ERROR);
}

/* 1 when the range fields ask for nothing or for a sound range. */
static int range_is_sound(const qerl_http_downloader *d) {
    if (d->range_first < 0)
        return 1;
    return d->range_last >= d->range_first && d->range_total > d->range_last;
}

int qerl_http_downloader::download(const char *host, const char *path) {
    if (!range_is_sound(this)) {
        report("Error in qerl_http_downloader::download(), bad byte range.", DIAG_USAGE);
        return 0;
    }
    if (destination_file_name.length == 0 && data_callback == nullptr && output_stream == nullptr) {
        report("Error in qerl_http_downloader::download(), NULL destination file name and NULL "
               "download data callback.",
               DIAG_USAGE);
        return 0;
    }
    if (max_silent_waits < 1)
        max_silent_waits = 1;
    if (low_speed_bytes < 1)
        low_speed_bytes = 1;
    if (low_speed_window_ms < 1)
        low_speed_window_ms = 1;
    message_accepted = MESSAGE_NONE;
    body_too_long = 0;
    range_ignored = 0;
    not_found = 0;
    not_modified = 0;
    etag[0] = '\0';
    last_modified[0] = '\0';
    request_path.clear();
    request_path.append(path);
    bytes_received = 0;
    bytes_expected = -1;

    connection_reused = 0;
    redirects_followed = 0;

    /* The first hop goes to the address set_connection resolved. */
    http_copy_text(resolved_host, sizeof resolved_host, host);
    http_request_target target;
    if (!http_set_request_target(&target, use_ssl, host, port, path)) {
        report("Error in qerl_http_downloader::download(), host or path too long.", DIAG_USAGE);
        drop_ahead();
        return 0;
    }
    /* Sent ahead for another exchange, or behind an answer nobody took. */
    if (ahead != nullptr &&
        (range_first >= 0 || strcmp(ahead_path.text, path) != 0 || predecessor != nullptr))
        drop_ahead();
    in_download = 1;
    int outcome = ahead != nullptr ? exchange_ahead(&target) : fetch(&target);
    int result = follow_redirects(&target, outcome) == EXCHANGE_OK;
    in_download = 0;
    return result;
}

/* Sends the request (unless request_sent) and takes the response. */
int qerl_http_downloader::exchange(qerl_http_data_processor_oline *processor,
                                   int32_t request_sent) {
    /* A range answer longer than the range is refused as it streams, like a
     * body past max_body_bytes; the caller's bound is restored afterwards. */
    int64_t caller_max_body = max_body_bytes;
    int64_t range_length = range_last - range_first + 1;
    if (range_first >= 0 && (max_body_bytes < 0 || max_body_bytes > range_length))
        max_body_bytes = range_length;
    int result = EXCHANGE_FAILED;
    if (request_sent || send_request(processor))
        result = receive_response(processor);
    close_output_file();
    max_body_bytes = caller_max_body;
    return result;
}

/* Drains the processor's queue into the connection. 1 when the request is
 * out (or the connection ended, which the receive loop then meets), 0 on a
 * failed write. */
int qerl_http_downloader::send_request(qerl_http_data_processor_oline *processor) {
    char buffer[QERL_DOWNLOAD_BLOCK_SIZE];
    while (connection.get_state() & qerl_tcp_socket::connected) {
        int32_t remaining = processor->read_tx_data(buffer, sizeof buffer);
        if (remaining <= 0)
            return 1;
        const char *next = buffer;
        int32_t silent_waits = 0;
        for (;;) {
            uint32_t start = platform_tick_count();
            int32_t wait = silent_wait_ms();
            int32_t written = wait > 0 ? connection.blocking_write(next, remaining, wait) : 0;
            if (written == 0)
                charge_silence(start);
            if (written == 0 && wait > 0 && ++silent_waits < max_silent_waits)
                continue;
            if (written <= 0) {
                connection.close();
                /* A lent connection the server closed while it was idle. */
                if (written < 0 && may_retry && reused_now) {
                    retry_wanted = 1;
                    return 0;
                }
                report("Error in qerl_http_downloader::download(), blocking write failed.",
                       DIAG_ERROR);
                return 0;
            }
            silent_waits = 0;
            if (written >= remaining)
                break;
            next += written;
            remaining -= written;
        }
    }
    return 1;
}

/* What one read did to the exchange (see feed_read). */
enum feed_outcome { FEED_MORE, FEED_ENDED, FEED_COMPLETE, FEED_FAILED };

/* Hands one read to the processor in transfer blocks of at most
 * QERL_DOWNLOAD_BLOCK_SIZE bytes, the unit its callbacks and the progress
 * counts are made for. The processor stops at the end of a complete
 * response; *end_at is then where it ended in bytes (count when the read
 * ended with it, -1 when bytes after it were taken and the place is
 * unknown). Once a block has ended the exchange (the processor closed the
 * connection or asked to stop), the rest of the read is ignored, as bytes
 * arriving after the close would be. */
static int feed_read(qerl_http_downloader *d, qerl_http_data_processor_oline *processor,
                     const char *bytes, int32_t count, int32_t *end_at) {
    *end_at = count;
    for (int32_t at = 0; at < count;) {
        int32_t block = count - at;
        if (block > QERL_DOWNLOAD_BLOCK_SIZE)
            block = QERL_DOWNLOAD_BLOCK_SIZE;
        int32_t answer = processor->process_received_data(bytes + at, block);
        int finished =
            d->message_accepted == MESSAGE_COMPLETE || d->message_accepted == MESSAGE_REDIRECTED;
        if (answer < 0) {
            /* Bytes that followed a complete response in the same block
             * (trailer fields, a second response) do not undo it, but the
             * connection cannot carry another exchange. */
            if (finished) {
                *end_at = -1;
                return FEED_COMPLETE;
            }
            if (!d->not_found)
                report("Error in qerl_http_downloader::download(), http data fetch failed.",
                       DIAG_ERROR);
            return FEED_FAILED;
        }
        if (answer == 0 || d->answer_ended())
            return FEED_ENDED;
        if (finished) {
            *end_at = at + processor->rx_taken;
            return FEED_COMPLETE;
        }
        at += block;
    }
    return FEED_MORE;
}

/* Feeds the response to the processor until the connection is unconnected.
 * 1 for a complete 200 response, else 0 (with the keep-or-delete rule
 * applied on a failed read). */
int qerl_http_downloader::receive_response(qerl_http_data_processor_oline *processor) {
    /* Reads take up to RECEIVE_READ_SIZE bytes at once: a streaming body
     * then costs one system call per 128 KiB instead of per 8 KiB block. */
    char buffer[RECEIVE_READ_SIZE];
    int32_t silent_waits = 0;
    speed_window window = {platform_tick_count(), 0};
    int32_t silent_ms = 0;
    /* Time this answer was silent while the run's other exchanges moved:
     * each full wait of it counts as one silent wait. */
    int32_t others_ms = 0;
    while (ahead_filled > ahead_taken || ahead_closed ||
           connection.get_state() != qerl_tcp_socket::unconnected) {
        /* The run's other exchanges move on at every turn (never waiting). */
        if (turn_hook != nullptr)
            turn_hook(turn_hook_user, this);
        /* While a body streams in, bytes are nearly always waiting: take them
         * at once and wait (one bounded select) only when none are there. */
        const char *bytes = buffer;
        int32_t got = read_answer(buffer, sizeof buffer, &bytes);
        int32_t wait = silent_wait_ms();
        if (got == 0 && wait > 0) {
            uint32_t start = platform_tick_count();
            bytes = buffer;
            int32_t woke =
                wait_hook != nullptr ? wait_hook(turn_hook_user, &connection, wait) : QERL_WAIT_OWN;
            if (woke == QERL_WAIT_OTHER) {
                /* Not silence for the run: nothing is charged. */
                others_ms += int32_t(platform_tick_count() - start);
                if (too_slow(this, &window)) {
                    connection.close();
                    fail_read();
                    return EXCHANGE_FAILED;
                }
                if (others_ms < wait)
                    continue;
                others_ms = 0;
                silent_ms += wait;
            } else {
                got = woke == QERL_WAIT_OWN ? connection.blocking_read(buffer, sizeof buffer, wait)
                                            : 0;
                if (got == 0) {
                    charge_silence(start);
                    silent_ms += int32_t(platform_tick_count() - start);
                }
            }
        }
        if (got == 0) {
            if (wait > 0 && ++silent_waits < max_silent_waits && !too_slow(this, &window))
                continue;
            /* Connected and silent or trickling for too long: give up as on a
             * failed read, and say so. */
            bounded_string msg;
            msg.append_format("Error in qerl_http_downloader::download(), the server sent nothing "
                              "for %d ms.",
                              int(silent_ms));
            report(msg.text, DIAG_ERROR);
            if (wait == 0)
                report("Error in qerl_http_downloader::download(), the run's time for silent "
                       "servers is used up.",
                       DIAG_ERROR);
            stalled = 1;
            connection.close();
            fail_read();
            return EXCHANGE_FAILED;
        }
        silent_waits = 0;
        if (got < 0) {
            int clean_close = connection.read_error == 0;
            int body_to_close =
                (message_accepted == MESSAGE_ACCEPTED || message_accepted == MESSAGE_REDIRECT) &&
                processor->in_body && !processor->rx_chunked && processor->content_length < 0;
            if (clean_close && body_to_close && message_accepted == MESSAGE_REDIRECT)
                return EXCHANGE_REDIRECT;
            if (clean_close && body_to_close) {
                int whole = range_complete();
                return close_output_file() && whole ? EXCHANGE_OK : EXCHANGE_FAILED;
            }
            fail_read();
            return EXCHANGE_FAILED;
        }
        answer_bytes += got;
        window.bytes += got;
        int32_t end_at = got;
        int outcome = feed_read(this, processor, bytes, got, &end_at);
        if (outcome == FEED_COMPLETE) {
            settle_after_answer(processor, bytes, got, end_at);
            return message_accepted == MESSAGE_REDIRECTED ? EXCHANGE_REDIRECT : EXCHANGE_OK;
        }
        if (outcome == FEED_FAILED) {
            connection.close();
            return 0;
        }
        if (outcome == FEED_ENDED)
            break;
        /* Only an exchange still waiting for bytes can be too slow. */
        if (too_slow(this, &window)) {
            connection.close();
            fail_read();
            return 0;
        }
    }
    if (message_accepted == MESSAGE_COMPLETE)
        return EXCHANGE_OK;
    if (message_accepted == MESSAGE_REDIRECTED)
        return EXCHANGE_REDIRECT;
    fail_read();
    return EXCHANGE_FAILED;
}

int qerl_http_downloader::answer_accepted() const {
    return message_accepted == MESSAGE_ACCEPTED || message_accepted == MESSAGE_COMPLETE;
}

int32_t qerl_http_downloader::read_answer(char *buffer, int32_t size, const char **bytes) {
    *bytes = buffer;
    if (ahead_filled > ahead_taken) {
        int32_t count = ahead_filled - ahead_taken;
        if (count > size)
            count = size;
        *bytes = ahead_buffer + ahead_taken;
        ahead_taken += count;
        return count;
    }
    if (ahead_closed) {
        /* The connection ended after the bytes taken ahead; read_error
         * still says how. */
        ahead_closed = 0;
        return -1;
    }
    if (ahead_complete)
        return -1; /* the whole answer was taken; its connection serves another */
    return connection.nonblocking_read(buffer, size);
}

/* A body longer than max_body_bytes: nothing of the excess is kept, and in
 * file mode the file this download opened is closed and removed. */
int32_t qerl_http_downloader::refuse_long_body() {
    body_too_long = 1;
    bounded_string msg;
    msg.append_format("Error in qerl_http_downloader::download(), body longer than %lld bytes.",
                      (long long)max_body_bytes);
    report(msg.text, DIAG_ERROR);
    if (data_callback == nullptr && message_accepted != MESSAGE_NONE) {
        close_output_file();
        if (output_stream == nullptr)
            remove(destination_file_name.c_str());
    }
    return 0;
}

/* A read failed or the server closed early: close the file, then keep or
 * remove it. */
void qerl_http_downloader::fail_read() {
    close_output_file();
    /* Nothing of an answer arrived on a lent connection, or on a silent one
     * while the run's allowance bounds the waiting: the request goes once
     * more, on a fresh connection (see fetch). */
    if (may_retry && (reused_now || (stalled && stall_budget_ms != nullptr)) && answer_bytes == 0 &&
        message_accepted == MESSAGE_NONE && silent_wait_ms() > 0) {
        retry_wanted = 1;
        return;
    }
    /* A caller's stream, or a file whose progress the caller followed, is kept. */
    if (progress_callback != nullptr || output_stream != nullptr) {
        if (bytes_expected == bytes_received)
            report("Error in qerl_http_downloader::download(), blocking read failed but all data "
                   "received.",
                   DIAG_ERROR);
        else
            report("Error in qerl_http_downloader::download(), blocking read failed, not all "
                   "bytes read.",
                   DIAG_ERROR);
        return;
    }
    if (bytes_expected != bytes_received) {
        report("Error in qerl_http_downloader::download(), blocking read failed, unknown file "
               "state.  Deleting file.",
               DIAG_ERROR);
        /* Only a file this download opened (and so truncated) is removed: a
         * failure before the response was accepted leaves an existing file
         * as it was. */
        if (data_callback == nullptr && output_stream == nullptr &&
            message_accepted != MESSAGE_NONE)
            remove(destination_file_name.c_str());
    } else {
        report("Error in qerl_http_downloader::download(), blocking read failed but file seems "
               "ok.  Keeping file.",
               DIAG_ERROR);
    }
}

void qerl_http_downloader::callback_close_connection(qerl_http_data_processor_oline *,
                                                     void *user_data) {
    qerl_http_downloader *self = static_cast<qerl_http_downloader *>(user_data);
    self->connection.close();
    /* Bytes taken ahead after this point are ignored, as unread ones would be. */
    self->ahead_taken = self->ahead_filled;
    self->ahead_closed = 0;
}

int32_t qerl_http_downloader::callback_message_received(qerl_http_data_processor_oline *processor,
                                                        void *user_data) {
    qerl_http_downloader *self = static_cast<qerl_http_downloader *>(user_data);
    if (self->destination_file_name.length == 0 && self->data_callback == nullptr &&
        self->output_stream == nullptr) {
        report("Error in qerl_http_downloader::callback_message_received(), NULL destination file "
               "name and NULL download data callback.",
               DIAG_USAGE);
        return 0;
    }
    /* One response per download: a further message after the complete one
     * must not reset the counts or reopen (truncate) the output file. */
    if (self->message_accepted != MESSAGE_NONE)
        return 0;
    if (http_is_redirect_status(processor->status_code)) {
        if (processor->location_bad || processor->location[0] == '\0') {
            report("Warning in qerl_http_downloader::callback_message_received(), a redirect "
                   "without a usable Location.",
                   DIAG_ERROR);
            return 0;
        }
        http_copy_text(self->redirect_location, sizeof self->redirect_location,
                       processor->location);
        self->redirect_body_bytes = 0;
        self->message_accepted = MESSAGE_REDIRECT;
        return 1;
    }
    self->bytes_received = 0;
    self->bytes_expected = processor->content_length;
    /* Validators count only when they are strong: a Last-Modified of the same
     * second as the response's Date may stand for two versions (the file was
     * written again within that second), and so may an ETag made of it, as
     * common servers make theirs. Without that a copy is never revalidated. */
    if (processor->last_modified[0] != '\0' && processor->date[0] != '\0' &&
        strcmp(processor->date, processor->last_modified) != 0) {
        memcpy(self->etag, processor->etag, sizeof self->etag);
        memcpy(self->last_modified, processor->last_modified, sizeof self->last_modified);
    } else {
        self->etag[0] = '\0';
        self->last_modified[0] = '\0';
    }
    if (processor->status_code == 304 && self->range_first < 0 &&
        ((self->if_none_match != nullptr && self->if_none_match[0] != '\0') ||
         (self->if_modified_since != nullptr && self->if_modified_since[0] != '\0'))) {
        /* The caller's copy is current: a complete answer without a body. */
        self->not_modified = 1;
        self->message_accepted = MESSAGE_ACCEPTED;
        return 1;
    }
    int32_t status_ok = self->accept_status(processor);
    if (!status_ok && self->quiet_not_found && processor->status_code == 404) {
        self->not_found = 1;
        return 0;
    }
    if (self->max_body_bytes >= 0 && self->bytes_expected > self->max_body_bytes && status_ok)
        return self->refuse_long_body(); /* no file is opened for it */
    if (self->data_callback != nullptr) {
        if (!status_ok) {
            report("Warning in qerl_http_downloader::callback_message_received(), download failed "
                   "in callback mode.",
                   DIAG_ERROR);
            return 0;
        }
        self->message_accepted = MESSAGE_ACCEPTED;
        return 1;
    }
    const char *name = self->destination_file_name.length > 0 ? self->destination_file_name.c_str()
                                                              : self->request_path.c_str();
    if (!status_ok) {
        report_with_name("Warning in qerl_http_downloader::callback_message_received(), download "
                         "failed for file '",
                         name, "'.  Aborting download.", DIAG_ERROR);
        return 0;
    }
    if (self->output_stream != nullptr) {
        self->output_file = self->output_stream;
        self->message_accepted = MESSAGE_ACCEPTED;
        return 1;
    }
    self->output_file = fopen(name, "wb");
    if (self->output_file == nullptr) {
        report_with_name("Warning in qerl_http_downloader::callback_message_received(), unable to "
                         "open output file '",
                         name, "'.  Aborting download.", DIAG_ERROR);
        return 0;
    }
    /* Without the larger buffer the stream still works, only with more writes. */
    self->output_buffer = static_cast<char *>(malloc(QERL_DOWNLOAD_OUTPUT_BUFFER_SIZE));
    if (self->output_buffer != nullptr)
        setvbuf(self->output_file, self->output_buffer, _IOFBF, QERL_DOWNLOAD_OUTPUT_BUFFER_SIZE);
    self->message_accepted = MESSAGE_ACCEPTED;
    return 1;
}

int32_t qerl_http_downloader::callback_message_complete(qerl_http_data_processor_oline *processor,
                                                        void *user_data) {
    qerl_http_downloader *self = static_cast<qerl_http_downloader *>(user_data);
    self->keeps_alive =
        processor->http_version_code == HTTP_VERSION_1_1 && !processor->close_after_rx;
    if (self->message_accepted == MESSAGE_REDIRECT) {
        self->message_accepted = MESSAGE_REDIRECTED;
        return 1;
    }
    int whole = self->range_complete();
    if (!self->close_output_file() || !whole)
        return 0;
    self->message_accepted = MESSAGE_COMPLETE;
    return 1;
}

int32_t qerl_http_downloader::callback_content_data_received(qerl_http_data_processor_oline *,
                                                             void *user_data, const char *bytes,
                                                             int32_t count) {
    qerl_http_downloader *self = static_cast<qerl_http_downloader *>(user_data);
    if (count <= 0)
        return 0;
    if (self->message_accepted == MESSAGE_REDIRECT) {
        self->redirect_body_bytes += count;
        return self->redirect_body_bytes <= QERL_DOWNLOAD_REDIRECT_BODY_MAX;
    }
    if (self->max_body_bytes >= 0 && count > self->max_body_bytes - self->bytes_received)
        return self->refuse_long_body();
    if (self->bytes_received == 0 && self->progress_callback != nullptr)
        self->progress_callback(self->user_data, 0, progress_count(self->bytes_expected));
    int32_t result;
    if (self->data_callback != nullptr) {
        result = self->data_callback(self->user_data, bytes, count);
        self->bytes_received += count;
    } else {
        if (self->output_file == nullptr) {
            report("Warning in qerl_http_downloader::callback_content_data_received(), attempt to "
                   "download data via callback, only no callback set.",
                   DIAG_ERROR);
            return 0;
        }
        if (!self->write_body(bytes, count))
            return 0;
        result = self->body_observer == nullptr ||
                 self->body_observer(self->body_observer_user_data, bytes, count) != 0;
    }
    if (self->progress_callback != nullptr)
        self->progress_callback(self->user_data, progress_count(self->bytes_received),
                                progress_count(self->bytes_expected));
    return result;
}

int qerl_http_downloader::write_body(const char *bytes, int32_t count) {
    if (body_writer != nullptr) {
        if (!body_writer(body_writer_user_data, output_file, bytes, count)) {
            report(WRITE_FAILED_MESSAGE, DIAG_ERROR);
            return 0;
        }
        bytes_received += count;
        return 1;
    }
    if (fwrite(bytes, 1, size_t(count), output_file) < size_t(count)) {
        report(WRITE_FAILED_MESSAGE, DIAG_ERROR);
        return 0;
    }
    bytes_received += count;
    return bytes_received / WRITEBACK_STEP == (bytes_received - count) / WRITEBACK_STEP ||
           start_writeback(output_file);
}

int32_t qerl_http_downloader::callback_content_body_get_tx_data(qerl_http_data_processor_oline *,
                                                                void *, char *, int32_t) {
    report("Error in qerl_http_downloader::callback_content_body_get_tx_data(), this callback "
           "should never be invoked.",
           DIAG_USAGE);
    return -1;
}

/* 1 when the response's status is the one asked for: 200 for the whole
 * resource; for a range, a 206 naming exactly that range of the expected total
 * with a length (when stated) that fits it. A 200 to a range request sets
 * range_ignored. Reports every refusal. */
int32_t qerl_http_downloader::accept_status(const qerl_http_data_processor_oline *processor) {
    if (range_first < 0)
        return processor->status_code == 200;
    if (processor->status_code == 200) {
        range_ignored = 1;
        report("Warning in qerl_http_downloader::callback_message_received(), the server sent the "
               "whole resource for a range request.",
               DIAG_ERROR);
        return 0;
    }
    if (processor->status_code != 206)
        return 0;
    char wanted[HTTP_CONTENT_RANGE_SIZE];
    snprintf(wanted, sizeof wanted, "bytes %lld-%lld/%lld", (long long)range_first,
             (long long)range_last, (long long)range_total);
    int64_t length = range_last - range_first + 1;
    if (strcmp(processor->content_range, wanted) == 0 &&
        (processor->content_length < 0 || processor->content_length == length))
        return 1;
    bounded_string msg;
    msg.append("Warning in qerl_http_downloader::callback_message_received(), asked for '");
    char shown[HTTP_CONTENT_RANGE_SIZE * ESCAPED_TEXT_BYTE_MAX];
    escape_text(processor->content_range, shown, int32_t(sizeof shown));
    msg.append(wanted).append("', got a 206 for '").append(shown);
    msg.append_format("' with length %d.", int(processor->content_length));
    report(msg.text, DIAG_ERROR);
    return 0;
}

/* 1 unless a range was asked for and the body taken is not exactly its length. */
int qerl_http_downloader::range_complete() const {
    if (range_first < 0 || bytes_received == range_last - range_first + 1)
        return 1;
    report("Error in qerl_http_downloader::download(), the range answer ended early.", DIAG_ERROR);
    return 0;
}
