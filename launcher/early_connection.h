/*
 * early_connection: the start's first connection to its update server,
 * opened on a helper thread while the main thread does the start's local
 * work (reading the manifest and checking every file it lists), so that the
 * name lookup, the TCP connect and, for https, the TLS handshake no longer
 * come after that work. Once the work is done the connection joins the run's
 * connection pool (transfer/connection_pool.h) as an idle connection, and
 * the first request takes it there like any other, after the pool's check.
 *
 * The connection is made as a downloader makes its own: the same address
 * lookup, the same TCP connect wait (QERL_DOWNLOAD_WAIT_MS) and handshake
 * limit (TCP_SSL_HANDSHAKE_LIMIT_MS), both cut to the run's allowance of
 * silent waiting, and the same TLS checks (the certificate verified against
 * the trusted certificates and issued for the host, SNI sent), since the
 * connection object is the one every downloader uses (net/tcp_socket.h).
 *
 * Silent and free when it fails: the helper prints nothing, and the first
 * request then connects (and reports) as it would without it. It never
 * makes a start wait longer: early_connection_finish stops a connect still
 * under way at once (within EARLY_CONNECTION_SLICE_MS) rather than wait on
 * it, so a start against a silent or unreachable server takes its first
 * connect's wait after its local work, as it would without the early one.
 * A name lookup still under way then is left to end on its own (the helper
 * thread is detached, and touches nothing shared afterwards); the first
 * request looks the name up itself. A lookup that ended is handed to the
 * pool's shared lookup, so the first request does not repeat it. The time
 * a failed or stopped connect waited is drawn from the run's allowance, as
 * a downloader's failed connect is.
 *
 * Threads: between start and finish the helper alone touches the
 * connection and the process's TLS state (net/tls_context.h: the trust
 * store is loaded at the first handshake, the session cache read there);
 * the main thread touches neither until finish has joined the helper. The
 * pool is touched only by the main thread.
 */
#ifndef VELLMORA_LAUNCHER_EARLY_CONNECTION_H
#define VELLMORA_LAUNCHER_EARLY_CONNECTION_H

#include <cstdint>
#include <thread>

#include "transfer/connection_pool.h"

enum {
    /* Longest single wait of the helper, milliseconds: how soon it notices
     * that it is to stop. */
    EARLY_CONNECTION_SLICE_MS = 10,
};

struct early_connect_work;

struct early_connection {
    early_connect_work *work; /* the helper's record; null when none is under way */
    connection_pool *pool;    /* where the connection goes; not owned */
    std::thread helper;

    early_connection();
    /* Ends a connect still under way without handing anything to the pool. */
    ~early_connection();
    early_connection(const early_connection &) = delete;
    early_connection &operator=(const early_connection &) = delete;
};

/*
 * Starts connecting to host:port (TLS when use_tls is 1) for pool on a
 * helper thread. Nothing starts (0) when the pool already holds an idle
 * connection to that server, when the run has no allowance of silent
 * waiting left, when the host name does not fit, or when no thread can be
 * made. 1 when under way. The TLS context must be built (init_ssl) first.
 */
int32_t early_connection_start(early_connection *e, connection_pool *pool, const char *host,
                               int32_t port, int32_t use_tls);

/* 1 once the helper has ended its work (connected, or failed); 0 while it
 * works, or when none was started. Looks at nothing else. */
int32_t early_connection_ended(const early_connection *e);

/*
 * Ends the early connect: stops a connect still under way, joins the helper
 * and hands what it made to the pool (the connection, its name lookup) and
 * charges the waiting of a connect that failed to the pool's allowance.
 * 1 when a connection was handed to the pool, else 0. Nothing when none was
 * started; a second call does nothing.
 */
int32_t early_connection_finish(early_connection *e);

#endif
