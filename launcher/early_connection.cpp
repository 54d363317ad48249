/*
 * The early connect's helper thread and its hand-over (see the header).
 *
 * The helper's record passes between the threads by its phase:
 *   LOOKING_UP  the helper is in the name lookup; the main thread may take
 *               the record from it (ABANDONED), and the helper then frees it
 *               alone once its lookup returns, touching nothing else;
 *   CONNECTING  the helper owns the connection until the main thread joins
 *               it; the stop flag asks it to end its waiting.
 * After the join the main thread alone reads the record and frees it.
 */
#include "launcher/early_connection.h"

#include <atomic>
#include <climits>
#include <cstring>
#include <system_error>

#include <openssl/crypto.h>
#include <openssl/ssl.h>

#include "net/socket_layer.h"
#include "net/tcp_socket.h"
#include "platform/clock.h"
#include "support/diag.h"

enum { LOOKING_UP = 0, CONNECTING = 1, ABANDONED = 2 };

struct early_connect_work {
    std::atomic<int32_t> phase{LOOKING_UP};
    std::atomic<int32_t> stop{0};
    std::atomic<int32_t> ended{0}; /* the helper's work is over */
    /* Set by the main thread before the helper starts. */
    char host[HTTP_REDIRECT_HOST_SIZE];
    char key[QERL_CONNECTION_KEY_SIZE];
    int32_t port = 0;
    int32_t use_tls = 0;
    int64_t allowance_ms = 0; /* the run's allowance of silent waiting at the start */
    /* Set by the helper, read by the main thread after the join. */
    int32_t looked_up = 0;
    ipv4_socket_address address = {};
    uint32_t looked_up_ms = 0;
    int64_t silent_ms = 0; /* waited by a connect that made no connection */
    qerl_tcp_socket connection;
};

namespace {

int32_t at_most(int64_t value, int32_t bound) {
    return value < bound ? int32_t(value > 0 ? value : 0) : bound;
}

/*
 * Connects w->connection as qerl_http_downloader's own connect does (the
 * TCP wait, then the handshake under its limit), but in waits of at most
 * EARLY_CONNECTION_SLICE_MS, ending at the first one after w->stop is set.
 */
void connect_early(early_connect_work *w) {
    qerl_tcp_socket &c = w->connection;
    const int32_t tcp_wait = at_most(w->allowance_ms, QERL_DOWNLOAD_WAIT_MS);
    c.handshake_limit_ms = at_most(w->allowance_ms, TCP_SSL_HANDSHAKE_LIMIT_MS);
    if (c.handshake_limit_ms < 1)
        c.handshake_limit_ms = 1;
    if (w->use_tls) {
        c.enable_ssl();
        if (!c.set_ssl_host_name(w->host))
            return;
    }
    const uint32_t start = platform_tick_count();
    int32_t result = c.start_nonblocking_connect(&w->address, w->port);
    /* The TCP connect has its wait, the TLS handshake after it its limit. */
    int32_t stage = qerl_tcp_socket::connecting;
    uint32_t stage_start = start;
    int32_t stage_limit = tcp_wait;
    while (result >= 0 && c.state != qerl_tcp_socket::connected &&
           c.state != qerl_tcp_socket::unconnected) {
        uint32_t now = platform_tick_count();
        if (c.state != stage) {
            stage = c.state;
            stage_start = now;
            stage_limit = c.handshake_limit_ms;
        }
        uint32_t spent = now - stage_start;
        if (w->stop.load() || spent >= uint32_t(stage_limit))
            break;
        uint32_t left = uint32_t(stage_limit) - spent;
        const uint32_t longest = EARLY_CONNECTION_SLICE_MS;
        int32_t slice = int32_t(left < longest ? left : longest);
        int for_write =
            c.state == qerl_tcp_socket::connecting || (c.ssl != nullptr && SSL_want_write(c.ssl));
        platform_socket_readiness readiness;
        /* Whatever the wait says, the step below finds out. */
        (void)socket_wait(c.socket.handle, for_write, slice, &readiness);
        result = c.poll_connect();
    }
    if (c.state == qerl_tcp_socket::connected)
        return;
    w->silent_ms = at_most(int64_t(uint32_t(platform_tick_count() - start)), INT32_MAX);
    if (w->silent_ms > w->allowance_ms)
        w->silent_ms = w->allowance_ms;
    c.close();
}

void run_helper(early_connect_work *w) {
    /* Its failures are silent: the first request meets them again and says so. */
    diag_set_thread_mask(-1);
    w->looked_up = resolve_ipv4_address(w->host, &w->address);
    w->looked_up_ms = platform_tick_count();
    int32_t expected = LOOKING_UP;
    if (!w->phase.compare_exchange_strong(expected, CONNECTING)) {
        delete w; /* the main thread went on without it */
        return;
    }
    if (w->looked_up)
        connect_early(w);
    /* OpenSSL's state for this thread (its error queue). */
    OPENSSL_thread_stop();
    w->ended.store(1);
}

/* Joins the helper (or lets a lookup still under way end on its own) and
 * returns its record, or null when the main thread is not to read it. */
early_connect_work *end_helper(early_connection *e) {
    early_connect_work *w = e->work;
    e->work = nullptr;
    if (w == nullptr)
        return nullptr;
    w->stop.store(1);
    int32_t expected = LOOKING_UP;
    if (w->phase.compare_exchange_strong(expected, ABANDONED)) {
        e->helper.detach(); /* the helper frees w */
        return nullptr;
    }
    e->helper.join();
    return w;
}

} // namespace

early_connection::early_connection() : work(nullptr), pool(nullptr), helper() {}

early_connection::~early_connection() {
    early_connect_work *w = end_helper(this);
    if (w == nullptr)
        return;
    w->connection.close();
    delete w;
}

int32_t early_connection_start(early_connection *e, connection_pool *pool, const char *host,
                               int32_t port, int32_t use_tls) {
    if (e->work != nullptr || pool == nullptr || host == nullptr || pool->stall_budget_ms <= 0 ||
        strlen(host) >= HTTP_REDIRECT_HOST_SIZE)
        return 0;
    early_connect_work *w = new early_connect_work;
    if (!connection_pool_key(w->key, int32_t(sizeof w->key), use_tls, host, port) ||
        connection_pool_holds(pool, w->key)) {
        delete w;
        return 0;
    }
    strcpy(w->host, host);
    w->port = port;
    w->use_tls = use_tls;
    w->allowance_ms = pool->stall_budget_ms;
    /* Started here, so the helper's lookup only reads the started flag; a
     * stack that cannot start is left to the first request to report. */
    check_socket_stack_startup();
    if (!socket_stack_started) {
        delete w;
        return 0;
    }
    /* std::thread reports a refused thread only by throwing. */
    try {
        e->helper = std::thread(run_helper, w);
    } catch (const std::system_error &) {
        delete w;
        return 0;
    }
    e->work = w;
    e->pool = pool;
    return 1;
}

int32_t early_connection_ended(const early_connection *e) {
    return e->work != nullptr && e->work->ended.load();
}

int32_t early_connection_finish(early_connection *e) {
    early_connect_work *w = end_helper(e);
    if (w == nullptr)
        return 0;
    connection_pool *pool = e->pool;
    qerl_host_lookup *lookup = &pool->lookup;
    if (w->looked_up) {
        memcpy(lookup->host, w->host, sizeof lookup->host);
        lookup->address = w->address;
        lookup->looked_up_ms = w->looked_up_ms;
    }
    int32_t handed = w->connection.state == qerl_tcp_socket::connected;
    if (handed)
        connection_pool_hand_in(pool, w->key, &w->connection);
    else
        pool->stall_budget_ms =
            pool->stall_budget_ms > w->silent_ms ? pool->stall_budget_ms - w->silent_ms : 0;
    w->connection.close(); /* whatever the pool did not take */
    delete w;
    return handed;
}
