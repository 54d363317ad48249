/*
 * The downloader's connections: where one exchange's connection comes from
 * (the lender, or a fresh connect), when it goes back to the lender, the
 * single retry on a fresh connection, the request sent ahead, redirects and
 * the run's allowance of silent waiting (see http_downloader.h).
 *
 * Invariant: after an exchange the connection is either handed to the
 * lender or closed; download() never leaves one open behind it, except the
 * one a request sent ahead is waiting on.
 */
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <strings.h>

#include "http/http_data_processor.h"
#include "http/http_downloader.h"
#include "http/http_text.h"
#include "platform/clock.h"
#include "support/diag.h"
#include "support/escaped_text.h"

namespace {

/* "scheme://host:port", the lender's key of a connection. */
void connection_key(const http_request_target *t, char *key, size_t size) {
    snprintf(key, size, "%s://%s:%d", t->use_tls ? "https" : "http", t->host, int(t->port));
}

/* The processor as every exchange of a downloader uses it. */
void set_up_processor(qerl_http_data_processor_oline *processor, qerl_http_downloader *d) {
    processor->user_data = d;
    processor->callback_close_connection = qerl_http_downloader::callback_close_connection;
    processor->callback_message_received = qerl_http_downloader::callback_message_received;
    processor->callback_message_complete = qerl_http_downloader::callback_message_complete;
    processor->callback_content_data_received =
        qerl_http_downloader::callback_content_data_received;
    processor->callback_content_body_get_tx_data =
        qerl_http_downloader::callback_content_body_get_tx_data;
    /* Without a lender nobody keeps the connection: ask the server to close. */
    processor->must_close = d->lender == nullptr;
    processor->tx_range_first = d->range_first;
    processor->tx_range_last = d->range_last;
    processor->tx_if_none_match = d->if_none_match;
    processor->tx_if_modified_since = d->if_modified_since;
    /* What follows an answer on the connection is the next request's. */
    processor->rx_stop_at_message_end = 1;
}

/* True when the header line [name, end) is "name:" in any case; *value
 * then points past the colon. */
bool header_is(const char *line, const char *end, const char *name, const char **value) {
    size_t n = strlen(name);
    if (size_t(end - line) <= n || line[n] != ':' || strncasecmp(line, name, n) != 0)
        return false;
    *value = line + n + 1;
    return true;
}

/*
 * The length of the head of the answer at bytes (status line, fields and
 * the empty line) when it is a whole head that lets the answer be judged
 * complete by its length alone: "HTTP/1.1 200", exactly one Content-Length
 * of digits, no Transfer-Encoding, no Connection field naming close, no
 * folded line. 0 while the head is still arriving; -1 for any other answer
 * (the download then reads it from the connection as ever). *body: its
 * Content-Length.
 */
int32_t judged_head_length(const char *bytes, int32_t count, int64_t *body) {
    const char status[] = "HTTP/1.1 200 ";
    if (count < int32_t(sizeof status - 1))
        return 0;
    if (memcmp(bytes, status, sizeof status - 1) != 0)
        return -1;
    const char *end = bytes + count;
    const char *line = static_cast<const char *>(memchr(bytes, '\n', size_t(count)));
    int lengths = 0;
    *body = -1;
    while (line != nullptr) {
        line++; /* the start of the next line */
        const char *next = static_cast<const char *>(memchr(line, '\n', size_t(end - line)));
        if (next == nullptr)
            return int32_t(end - bytes) > 16 * 1024 ? -1 : 0;
        const char *stop = next > line && next[-1] == '\r' ? next - 1 : next;
        if (stop == line) /* the empty line: the head is whole */
            return lengths == 1 ? int32_t(next + 1 - bytes) : -1;
        if (*line == ' ' || *line == '\t')
            return -1;
        const char *value = nullptr;
        if (header_is(line, stop, "transfer-encoding", &value))
            return -1;
        if (header_is(line, stop, "connection", &value)) {
            for (const char *p = value; p + 5 <= stop; p++) {
                if (strncasecmp(p, "close", 5) == 0)
                    return -1;
            }
        }
        if (header_is(line, stop, "content-length", &value)) {
            while (value < stop && (*value == ' ' || *value == '\t'))
                value++;
            int64_t length = 0;
            int digits = 0;
            for (; value < stop && *value >= '0' && *value <= '9' && digits < 12; value++, digits++)
                length = length * 10 + (*value - '0');
            while (value < stop && (*value == ' ' || *value == '\t'))
                value++;
            if (digits == 0 || value != stop)
                return -1;
            *body = length;
            lengths++;
        }
        line = next;
    }
    return 0;
}

} // namespace

int32_t qerl_http_downloader::silent_wait_ms() const {
    if (stall_budget_ms == nullptr || *stall_budget_ms >= QERL_DOWNLOAD_WAIT_MS)
        return QERL_DOWNLOAD_WAIT_MS;
    return *stall_budget_ms > 0 ? int32_t(*stall_budget_ms) : 0;
}

void qerl_http_downloader::charge_silence(uint32_t start_ms) {
    if (stall_budget_ms == nullptr)
        return;
    /* Tick differences in unsigned arithmetic survive the counter's wrap. */
    int64_t spent = int64_t(uint32_t(platform_tick_count() - start_ms));
    *stall_budget_ms = *stall_budget_ms > spent ? *stall_budget_ms - spent : 0;
}

/* Ahead buffers that finished exchanges gave back, for the next ones: a
 * fresh megabyte from the allocator costs its page faults again on every
 * file. Fewer than were ever in use at once are kept, so the peak does not
 * grow; each thread keeps its own, released when it ends. */
namespace {
struct spare_ahead_buffers {
    enum { KEPT = 4 };
    char *buffers[KEPT] = {};
    int32_t count = 0;
    ~spare_ahead_buffers() {
        while (count > 0)
            free(buffers[--count]);
    }
};
thread_local spare_ahead_buffers spare_ahead;
} // namespace

static char *new_ahead_buffer() {
    if (spare_ahead.count > 0)
        return spare_ahead.buffers[--spare_ahead.count];
    return static_cast<char *>(malloc(QERL_DOWNLOAD_AHEAD_BUFFER));
}

static void free_ahead_buffer(char *buffer) {
    if (buffer != nullptr && spare_ahead.count < spare_ahead_buffers::KEPT)
        spare_ahead.buffers[spare_ahead.count++] = buffer;
    else
        free(buffer);
}

/* This request no longer rides behind its predecessor's answer: the
 * predecessor's connection then carries a request nobody will read the
 * answer of, and must not serve anyone after its own answer. */
void qerl_http_downloader::leave_predecessor() {
    if (predecessor == nullptr)
        return;
    predecessor->successor = nullptr;
    predecessor->successor_lost = 1;
    predecessor = nullptr;
}

/* The request behind ours will get no answer on this connection: it is
 * dropped, silently, and its download asks again on a connection of its own. */
void qerl_http_downloader::lose_successor() {
    if (successor == nullptr)
        return;
    qerl_http_downloader *next = successor;
    successor = nullptr;
    next->predecessor = nullptr;
    next->drop_ahead();
    successor_lost = 1;
}

/* The predecessor's answer is whole: its connection, and the bytes that
 * followed that answer (the start of ours), become this request's. 1 when
 * taken; 0 when the bytes do not fit the ahead buffer (the exchange is
 * dropped and the connection, whose bytes are then out of step, closed). */
int qerl_http_downloader::take_connection(qerl_tcp_socket *from, const char *first,
                                          int32_t first_count, const char *second,
                                          int32_t second_count) {
    predecessor = nullptr;
    connection.close();
    connection.swap_with(from);
    int64_t total = int64_t(first_count) + second_count;
    if (total == 0)
        return 1;
    if (ahead_buffer == nullptr)
        ahead_buffer = new_ahead_buffer();
    if (ahead_buffer == nullptr || total > QERL_DOWNLOAD_AHEAD_BUFFER) {
        drop_ahead();
        return 0;
    }
    ahead_capacity = QERL_DOWNLOAD_AHEAD_BUFFER;
    memcpy(ahead_buffer, first, size_t(first_count));
    if (second_count > 0)
        memcpy(ahead_buffer + first_count, second, size_t(second_count));
    ahead_filled = int32_t(total);
    ahead_taken = 0;
    return 1;
}

void qerl_http_downloader::drop_ahead() {
    leave_predecessor();
    lose_successor();
    successor_lost = 0;
    rode = 0;
    free_ahead_buffer(ahead_buffer);
    ahead_buffer = nullptr;
    ahead_capacity = 0;
    ahead_filled = 0;
    ahead_taken = 0;
    ahead_closed = 0;
    ahead_complete = 0;
    ahead_answer_length = 0;
    if (ahead == nullptr)
        return;
    delete ahead;
    ahead = nullptr;
    ahead_sent = 0;
    ahead_reused = 0;
    ahead_path.clear();
    connection.close();
}

/* Writes the request queued in processor on on, whole: 1; 0 when nothing
 * was written (no request, or one too long to go in one write); -1 when the
 * write failed or took only part of it. */
static int32_t write_whole_request(qerl_http_data_processor_oline *processor, qerl_tcp_socket *on) {
    char buffer[QERL_DOWNLOAD_BLOCK_SIZE];
    int32_t length = processor->read_tx_data(buffer, sizeof buffer);
    if (length <= 0 || length == int32_t(sizeof buffer))
        return 0;
    return on->nonblocking_write(buffer, length) == length ? 1 : -1;
}

/* Writes the request kept ahead on the connection, which is up. A
 * connection with an empty send buffer takes a request of this size whole;
 * anything less drops the exchange rather than leave it half sent. 1 sent,
 * 0 dropped. */
int qerl_http_downloader::send_ahead_request() {
    if (write_whole_request(ahead, &connection) != 1) {
        drop_ahead();
        return 0;
    }
    ahead_sent = 1;
    return 1;
}

/* Takes what has arrived of the answer into the ahead buffer (of
 * QERL_DOWNLOAD_AHEAD_BUFFER bytes, made at the first byte; untouched
 * pages cost no memory); the connection's end is
 * kept for the download to meet after those bytes. 1 while the exchange is
 * kept; 0 when a lent connection ended before any byte of an answer (the
 * exchange is dropped, and the download starts afresh). */
int qerl_http_downloader::take_answer_ahead() {
    while (!ahead_closed && ahead_filled < QERL_DOWNLOAD_AHEAD_BUFFER) {
        if (ahead_buffer == nullptr) {
            ahead_buffer = new_ahead_buffer();
            if (ahead_buffer == nullptr)
                return 1; /* the download reads the answer from the connection */
            ahead_capacity = QERL_DOWNLOAD_AHEAD_BUFFER;
        }
        int32_t got =
            connection.nonblocking_read(ahead_buffer + ahead_filled, ahead_capacity - ahead_filled);
        if (got == 0)
            break; /* nothing more for now */
        if (got < 0) {
            /* A lent connection the server closed while idle: the download
             * starts afresh, the one retry it would make itself. */
            if (ahead_filled == 0 && ahead_reused) {
                ride_unanswered = ride_unanswered || rode;
                drop_ahead();
                return 0;
            }
            ahead_closed = 1;
            return 1;
        }
        ahead_filled += got;
    }
    hand_back_whole_answer();
    return 1;
}

/* When the buffer holds the whole answer the connection carries nothing
 * more of this exchange: it goes on now, instead of after the download, to
 * the request riding behind this one (with the bytes that followed the
 * answer) or, when nothing followed, back to the lender for the run's next
 * request. */
void qerl_http_downloader::hand_back_whole_answer() {
    if (lender == nullptr || ahead_closed || ahead_complete || ahead_answer_length < 0 ||
        connection.state != qerl_tcp_socket::connected)
        return;
    if (ahead_answer_length == 0) {
        int64_t body = -1;
        int32_t head = judged_head_length(ahead_buffer, ahead_filled, &body);
        if (head == 0)
            return; /* the head is still arriving */
        ahead_answer_length = head < 0 ? -1 : head + body;
    }
    if (ahead_answer_length < 0 || ahead_answer_length > int64_t(ahead_filled))
        return;
    int32_t after = ahead_filled - int32_t(ahead_answer_length);
    if (successor != nullptr) {
        qerl_http_downloader *next = successor;
        successor = nullptr;
        next->take_connection(&connection, ahead_buffer + ahead_answer_length, after, nullptr, 0);
        ahead_filled = int32_t(ahead_answer_length);
    } else if (after > 0) {
        return; /* bytes nobody asked for: the download meets them */
    } else if (!successor_lost) {
        lender->give(lender->pool, ahead_key, &connection);
    }
    connection.close(); /* whatever the lender did not take */
    ahead_complete = 1;
}

/* A download's answer is complete (feed_read), ending at end_at of the
 * read bytes[0, got) (-1: bytes after it were taken, place unknown). What
 * followed it goes, with the connection, to the request riding behind when
 * the answer let the connection stay open and was framed by its length;
 * otherwise that request is dropped, and bytes that followed mark the
 * connection as unfit for another exchange. */
void qerl_http_downloader::settle_after_answer(const qerl_http_data_processor_oline *processor,
                                               const char *bytes, int32_t got, int32_t end_at) {
    int32_t after = end_at < 0 ? 0 : got - end_at;
    int32_t unread = ahead_filled - ahead_taken;
    if (successor != nullptr) {
        int fit = end_at >= 0 && keeps_alive && !processor->failed && !processor->rx_chunked &&
                  processor->content_length >= 0 && !ahead_closed &&
                  connection.state == qerl_tcp_socket::connected;
        if (fit) {
            qerl_http_downloader *next = successor;
            successor = nullptr;
            /* The rest of this read, then what the ahead buffer holds unread. */
            next->take_connection(&connection, bytes + end_at, after, ahead_buffer + ahead_taken,
                                  unread);
            ahead_taken = ahead_filled;
            return;
        }
        lose_successor();
    }
    leftover = end_at < 0 || after > 0;
}

int qerl_http_downloader::advance_ahead() {
    if (ahead == nullptr)
        return 0;
    /* A request riding behind another waits for that answer's connection. */
    if (in_download || ahead_complete || predecessor != nullptr)
        return 1;
    /* Silent: what fails here is met again, and said, by the download. */
    int32_t shown = diag_mask;
    diag_set_mask(-1);
    int kept = 1;
    if (!ahead_sent) {
        int32_t up = connection.state == qerl_tcp_socket::connected ? 1 : connection.poll_connect();
        if (up < 0) {
            drop_ahead();
            kept = 0;
        } else if (up > 0) {
            kept = send_ahead_request();
        }
    }
    if (kept && ahead_sent)
        kept = take_answer_ahead();
    diag_set_mask(shown);
    return kept;
}

int qerl_http_downloader::send_ahead(const char *host, const char *path) {
    drop_ahead();
    /* Without time left for silent servers no request goes out. */
    if (host == nullptr || path == nullptr || server_address.family == 0 || range_first >= 0 ||
        silent_wait_ms() == 0)
        return 0;
    http_request_target target;
    if (!http_set_request_target(&target, use_ssl, host, port, path))
        return 0;
    connection_key(&target, ahead_key, sizeof ahead_key);
    ahead_reused = lender != nullptr && lender->take(lender->pool, ahead_key, &connection);
    ahead = new (std::nothrow) qerl_http_data_processor_oline;
    if (ahead == nullptr) {
        connection.close();
        return 0;
    }
    set_up_processor(ahead, this);
    /* A path cut by the bound would match no later download: dropped there. */
    ahead_path.append(path);
    if (!ahead->start_http_GET(host, path)) {
        drop_ahead();
        return 0;
    }
    if (!ahead_reused) {
        if (use_ssl) {
            if (!connection.ssl_enabled)
                connection.enable_ssl();
            /* A handshake finished by download() draws on the run's allowance. */
            connection.handshake_limit_ms = TCP_SSL_HANDSHAKE_LIMIT_MS;
            if (stall_budget_ms != nullptr && *stall_budget_ms < TCP_SSL_HANDSHAKE_LIMIT_MS)
                connection.handshake_limit_ms =
                    int32_t(*stall_budget_ms > 0 ? *stall_budget_ms : 1);
            if (!connection.set_ssl_host_name(target.host)) {
                drop_ahead();
                return 0;
            }
        } else {
            connection.disable_ssl();
        }
        int32_t shown = diag_mask;
        diag_set_mask(-1); /* silent, as the handshake steps of advance_ahead */
        int32_t started = connection.start_nonblocking_connect(&server_address, port);
        diag_set_mask(shown);
        if (started < 0) {
            drop_ahead();
            return 0;
        }
        /* Not up yet: advance_ahead (or download()) finishes the connect
         * and sends the request. */
        if (connection.get_state() != qerl_tcp_socket::connected)
            return 1;
    }
    return send_ahead_request();
}

qerl_tcp_socket *qerl_http_downloader::connection_to_read() {
    if (ahead == nullptr || !ahead_sent || in_download || ahead_complete || ahead_closed ||
        predecessor != nullptr || ahead_filled >= QERL_DOWNLOAD_AHEAD_BUFFER ||
        connection.state != qerl_tcp_socket::connected)
        return nullptr;
    return &connection;
}

int32_t qerl_http_downloader::can_carry_behind(int32_t most) const {
    if (ahead == nullptr || !ahead_sent || lender == nullptr || successor != nullptr ||
        successor_lost)
        return 0;
    /* The connection is the first request's, the one riding behind none. */
    const qerl_http_downloader *first = this;
    int32_t depth = 1;
    for (; first->predecessor != nullptr; first = first->predecessor)
        depth++;
    if (depth >= most || !first->ahead_reused || first->ahead_complete || first->ahead_closed ||
        first->connection.state != qerl_tcp_socket::connected)
        return 0;
    return depth;
}

int qerl_http_downloader::send_behind(qerl_http_downloader *carrier, const char *host,
                                      const char *path) {
    drop_ahead();
    if (carrier == nullptr || carrier == this || carrier->can_carry_behind(INT32_MAX) == 0 ||
        host == nullptr || path == nullptr || range_first >= 0 || silent_wait_ms() == 0)
        return 0;
    qerl_http_downloader *first = carrier;
    while (first->predecessor != nullptr)
        first = first->predecessor;
    http_request_target target;
    if (!http_set_request_target(&target, use_ssl, host, port, path))
        return 0;
    connection_key(&target, ahead_key, sizeof ahead_key);
    if (strcmp(ahead_key, first->ahead_key) != 0)
        return 0; /* another server's connection */
    ahead = new (std::nothrow) qerl_http_data_processor_oline;
    if (ahead == nullptr)
        return 0;
    set_up_processor(ahead, this);
    ahead_path.append(path);
    int32_t written =
        ahead->start_http_GET(host, path) ? write_whole_request(ahead, &first->connection) : 0;
    if (written != 1) {
        /* Part of it may be out (over TLS, part of a record): whatever
         * follows carrier's answer there is out of step. */
        if (written < 0)
            carrier->successor_lost = 1;
        drop_ahead();
        return 0;
    }
    ahead_sent = 1;
    ahead_reused = 1; /* a close before any byte of its answer: asked again, fresh */
    rode = 1;
    predecessor = carrier;
    carrier->successor = this;
    return 1;
}

void qerl_http_downloader::begin_exchange(int32_t reused, int32_t retry_allowed) {
    reused_now = reused;
    if (reused)
        connection_reused = 1;
    may_retry = retry_allowed;
    message_accepted = 0; /* no response taken yet on this exchange */
    bytes_received = 0;
    bytes_expected = -1;
    retry_wanted = 0;
    stalled = 0;
    keeps_alive = 0;
    leftover = 0;
    answer_bytes = 0;
}

void qerl_http_downloader::finish_exchange(const qerl_http_data_processor_oline *processor,
                                           const char *key, int outcome) {
    int reusable = outcome != EXCHANGE_FAILED && lender != nullptr && keeps_alive && !leftover &&
                   successor == nullptr && !successor_lost && !processor->failed &&
                   !processor->first_line_seen && processor->line_length == 0 &&
                   connection.state == qerl_tcp_socket::connected;
    if (reusable)
        lender->give(lender->pool, key, &connection);
    connection.close(); /* whatever the lender did not take */
}

int qerl_http_downloader::exchange_ahead(const http_request_target *target) {
    uint32_t start = platform_tick_count();
    int32_t wait = silent_wait_ms();
    /* Bytes taken ahead are the answer's, whatever became of the connection. */
    int answered = ahead_sent && (ahead_filled > 0 || ahead_closed);
    if (!answered && (wait == 0 || connection.wait_connected(wait) <= 0)) {
        charge_silence(start);
        report_connect_failed();
        drop_ahead();
        return EXCHANGE_FAILED;
    }
    char key[QERL_CONNECTION_KEY_SIZE];
    connection_key(target, key, sizeof key);
    begin_exchange(ahead_reused, 1);
    int outcome = exchange(ahead, ahead_sent);
    finish_exchange(ahead, key, outcome);
    int retry = outcome == EXCHANGE_FAILED && retry_wanted;
    ride_unanswered = ride_unanswered || (retry && rode);
    drop_ahead();
    return retry ? fetch(target) : outcome;
}

int qerl_http_downloader::open_connection(const http_request_target *target) {
    ipv4_socket_address address;
    memset(&address, 0, sizeof address);
    if (strcasecmp(target->host, resolved_host) == 0)
        address = server_address;
    else if (!resolve_ipv4_address(target->host, &address))
        memset(&address, 0, sizeof address);
    if (target->use_tls) {
        connection.enable_ssl();
        connection.set_ssl_host_name(target->host);
    } else {
        connection.disable_ssl();
    }
    /* An address that was never resolved is all zero, and a connect to
     * 0.0.0.0 would reach this very machine: refuse it like a failed connect.
     * Without time left for silent servers no connect is tried. */
    uint32_t start = platform_tick_count();
    int32_t wait = silent_wait_ms();
    /* A handshake that stalls draws on the same allowance. */
    connection.handshake_limit_ms = TCP_SSL_HANDSHAKE_LIMIT_MS;
    if (stall_budget_ms != nullptr && *stall_budget_ms < TCP_SSL_HANDSHAKE_LIMIT_MS)
        connection.handshake_limit_ms = int32_t(*stall_budget_ms > 0 ? *stall_budget_ms : 1);
    if (address.family == 0 || wait == 0 ||
        connection.blocking_connect(&address, target->port, wait) <= 0) {
        charge_silence(start);
        connection.close();
        report_connect_failed();
        return 0;
    }
    return 1;
}

int qerl_http_downloader::fetch(const http_request_target *target) {
    char key[QERL_CONNECTION_KEY_SIZE];
    connection_key(target, key, sizeof key);
    for (int32_t attempt = 0;; attempt++) {
        int32_t reused = lender != nullptr && lender->take(lender->pool, key, &connection);
        if (!reused && !open_connection(target))
            return EXCHANGE_FAILED;
        qerl_http_data_processor_oline processor;
        set_up_processor(&processor, this);
        if (!processor.start_http_GET(target->host, target->path)) {
            report_unable_to_start();
            connection.close();
            return EXCHANGE_FAILED;
        }
        begin_exchange(reused, attempt == 0);
        int outcome = exchange(&processor, 0);
        finish_exchange(&processor, key, outcome);
        if (outcome != EXCHANGE_FAILED || !retry_wanted)
            return outcome;
        diag_print("qerl_http_downloader::download() - no answer on that connection, the request "
                   "goes again on a fresh one.",
                   DIAG_TRACE);
    }
}

int qerl_http_downloader::follow_redirects(http_request_target *target, int outcome) {
    while (outcome == EXCHANGE_REDIRECT) {
        bounded_string msg;
        char shown[HTTP_LOCATION_SIZE * ESCAPED_TEXT_BYTE_MAX];
        escape_text(redirect_location, shown, int32_t(sizeof shown));
        if (redirects_followed == QERL_DOWNLOAD_MAX_REDIRECTS) {
            msg.append_format("Error in qerl_http_downloader::download(), more than %d redirects; "
                              "the last to '",
                              int(QERL_DOWNLOAD_MAX_REDIRECTS));
            msg.append(shown).append("'.");
            diag_print(msg.text, DIAG_ERROR);
            return EXCHANGE_FAILED;
        }
        const char *why = "";
        if (!http_resolve_redirect(redirect_location, target, target, &why)) {
            msg.append("Error in qerl_http_downloader::download(), redirect to '").append(shown);
            msg.append("' refused: ").append(why).append(".");
            diag_print(msg.text, DIAG_ERROR);
            return EXCHANGE_FAILED;
        }
        redirects_followed++;
        msg.append("qerl_http_downloader::download() - redirected to '").append(shown).append("'.");
        diag_print(msg.text, DIAG_TRACE);
        outcome = fetch(target);
    }
    return outcome;
}
