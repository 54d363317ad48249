/*
 * connection_pool: the run's idle HTTP connections, kept open between
 * downloads so that the next request to the same server skips the TCP (and
 * TLS) handshake and the slow start.
 *
 * A downloader attached to a pool (connection_pool_attach) takes an idle
 * connection for its scheme, host and port when there is one and hands it
 * back after a response that lets it stay open (http/http_downloader.h). The
 * pool keeps at most CONNECTION_POOL_MAX_IDLE idle connections, by key
 * "scheme://host:port"; a connection handed back when the pool is full
 * replaces the one idle longest. A connection idle for idle_limit_ms or more
 * is closed at the pool's next use (the program has one thread and no timer:
 * nothing waits on an idle connection meanwhile, and the server closes its
 * side on its own schedule). A connection taken out is first checked: one
 * the server closed, or on which bytes arrived unasked, is closed instead.
 *
 * The pool also holds the run's lookup of its server's name, which its
 * routes share (http/http_downloader.h), and the run's allowance of silent waiting
 * (stall_budget_ms), which every attached downloader draws on, so a server
 * that goes silent ends the run within that allowance however many files
 * remain.
 *
 * A connection opened outside any downloader (the start's first
 * connection, which the launcher opens beside its local work) joins the
 * idle ones with
 * connection_pool_hand_in, and the run's first request takes it like any
 * other, after the same check.
 *
 * Memory: fixed, CONNECTION_POOL_MAX_IDLE entries of a key and a connection.
 * One thread only. Destruction closes every idle connection.
 */
#ifndef VELLMORA_TRANSFER_CONNECTION_POOL_H
#define VELLMORA_TRANSFER_CONNECTION_POOL_H

#include <cstdint>

#include "http/http_downloader.h"
#include "net/tcp_socket.h"

enum {
    /* idle connections kept: as many as a run may keep busy at once
     * (VELLMORA_MAX_CONNECTIONS, at most 16) */
    CONNECTION_POOL_MAX_IDLE = 16,
    CONNECTION_POOL_IDLE_MS = 15000,        /* default idle limit, milliseconds */
    CONNECTION_POOL_STALL_BUDGET_MS = 40000 /* default allowance of silent waiting */
};

struct connection_pool_entry {
    char key[QERL_CONNECTION_KEY_SIZE]; /* empty: the entry is free */
    uint32_t idle_since_ms;             /* platform_tick_count when handed back */
    qerl_tcp_socket connection;
};

struct connection_pool {
    connection_pool_entry idle[CONNECTION_POOL_MAX_IDLE];
    int32_t idle_limit_ms;
    int64_t stall_budget_ms;
    /* Counts for tests and benchmarks: connections handed out and back, and
     * those handed in from outside (connection_pool_hand_in). */
    int32_t taken;
    int32_t given;
    int32_t handed_in;
    qerl_connection_lender lender; /* points back at this pool */
    qerl_host_lookup lookup;       /* the run's lookup of its server's name */

    connection_pool();
    ~connection_pool();
    connection_pool(const connection_pool &) = delete;
    connection_pool &operator=(const connection_pool &) = delete;
};

/* Makes d take and give its connections through pool and draw on its stall
 * allowance; a null pool leaves d as it is. */
void connection_pool_attach(connection_pool *pool, qerl_http_downloader *d);

/* The route of a run whose server is reached over TLS when use_tls is 1,
 * with this pool's connections and stall allowance. */
qerl_server_route connection_pool_route(connection_pool *pool, int32_t use_tls);

/* Writes the lender's key of a server, "scheme://host:port" (the form
 * http/http_downloader.h asks the lender for), into key. 1, or 0 when it
 * does not fit in size bytes. */
int32_t connection_pool_key(char *key, int32_t size, int32_t use_tls, const char *host,
                            int32_t port);

/* Takes the open connection *from for key among the idle ones, as if a
 * downloader had handed it back (counted in handed_in); one not connected,
 * or a key too long, is left to the caller, who closes it. */
void connection_pool_hand_in(connection_pool *pool, const char *key, qerl_tcp_socket *from);

/* 1 when an idle connection for key is held (after closing those past the
 * idle limit); it is not checked. */
int32_t connection_pool_holds(connection_pool *pool, const char *key);

/* Idle connections now held (after closing those past the idle limit). */
int32_t connection_pool_idle_count(connection_pool *pool);

/* Closes every idle connection. */
void connection_pool_close_all(connection_pool *pool);

#endif
