/*
 * qerl_tcp_socket: a client TCP connection over IPv4 with optional TLS.
 *
 * Underneath it always works on a non-blocking socket. The non-blocking
 * operations return at once; the blocking ones wait with a single select()
 * of at most their time-out (milliseconds; negative waits without limit) and
 * callers loop. Results follow the socket layer: counts or 1/0 for success
 * and "not yet", negative for failure, with the socket_result code of the
 * last failed read in read_error and of the last failed write or connect
 * step in write_error.
 *
 * States (exactly one at a time, tested with bit masks):
 *   unconnected     no connection, the socket holds no handle
 *   connecting      TCP connect started, not finished
 *   ssl_connecting  TCP connected, TLS handshake started, not finished
 *   connected       ready for reads and writes
 * Wherever an operation "drops the connection" it sets unconnected, closes
 * the socket and returns -1. A failed TLS handshake leaves ssl_connecting
 * with the socket open until close() or destruction.
 *
 * TLS: the connection object is made from the process-wide ssl_context
 * (net/tls_context.h). The server's certificate chain must verify against
 * the context's trusted certificates and, when set_ssl_host_name() was
 * given a name (or IPv4 address), the certificate must be issued for it;
 * a host name is also sent as SNI. A handshake in blocking mode waits in
 * single select() calls of at most TCP_SSL_HANDSHAKE_WAIT_MS and gives up
 * (write_error -41, state ssl_connecting) once handshake_limit_ms (by
 * default TCP_SSL_HANDSHAKE_LIMIT_MS) have passed, so a peer that stalls mid-handshake cannot hold
 * the caller for ever.
 *
 * No operation raises SIGPIPE on a peer that has gone, plain or TLS: the
 * write fails with a code instead.
 *
 * One thread only. Not copyable: it owns a socket and a TLS object.
 */
#ifndef VELLMORA_NET_TCP_SOCKET_H
#define VELLMORA_NET_TCP_SOCKET_H

#include <cstdint>

#include <openssl/types.h>

#include "net/network_socket.h"
#include "net/socket_layer.h"

enum {
    TCP_SSL_HANDSHAKE_WAIT_MS = 5000,
    TCP_SSL_HANDSHAKE_LIMIT_MS = 15000,
};

struct qerl_tcp_socket {
    enum state_value : int32_t {
        unconnected = 1,
        connecting = 2,
        ssl_connecting = 4,
        connected = 8,
    };

    SSL *ssl;            /* owned, or null; kept across close() */
    int32_t ssl_enabled; /* connecting adds a TLS handshake */
    qerl_network_socket socket;
    ipv4_socket_address address; /* the peer, copied when a connect starts */
    int32_t state;               /* one of state_value */
    int32_t read_error;          /* last failed read; 0 after a clean close */
    int32_t write_error;         /* last failed write or connect step */
    char *ssl_host_name;         /* owned copy, or null: name to verify */
    int32_t handshake_limit_ms;  /* longest blocking handshake, >= 1 */

    qerl_tcp_socket();
    /* Closes a socket still open (with a level-2 message), frees TLS state. */
    ~qerl_tcp_socket();
    qerl_tcp_socket(const qerl_tcp_socket &) = delete;
    qerl_tcp_socket &operator=(const qerl_tcp_socket &) = delete;

    /* Both act only while unconnected: 1, or 0 in any other state. */
    int32_t enable_ssl();
    int32_t disable_ssl();
    /* The name the certificate must be issued for (copied; null clears it).
     * Used by the next handshake. 1, or 0 when the copy cannot be made. */
    int32_t set_ssl_host_name(const char *host);

    /* 1 connected, 0 in progress, negative failure. port in host order. */
    int32_t start_nonblocking_connect(const ipv4_socket_address *peer, int32_t port);
    /* 1 connected, -1 failure; 0 only when the TLS step reported "in
     * progress". */
    int32_t blocking_connect(const ipv4_socket_address *peer, int32_t port, int32_t timeout_ms);
    /* Finishes a connect under way, waiting at most timeout_ms: as
     * blocking_connect. 1 at once when connected, -1 when no connect was
     * started. */
    int32_t wait_connected(int32_t timeout_ms);
    /* Advances a connect without waiting: 1 connected, 0 in progress, -1. */
    int32_t poll_connect();
    /* The state, after one poll_connect() when connecting. */
    int32_t get_state();
    /* The step after the TCP connect: 1 connected, 0 in progress, -1. */
    int32_t ssl_try_connect(int32_t blocking);
    /* Drives the TLS handshake once: 1 connected, 0 in progress, -1. */
    int32_t ssl_retry_connect();

    /* Bytes read (1 or more), 0 nothing now (or the time ran out), -1 closed
     * or failed. Over TLS, bytes are the records' data: blocking_read waits
     * on through partial records until data or the time-out. */
    int32_t nonblocking_read(char *buffer, int32_t size);
    int32_t blocking_read(char *buffer, int32_t size, int32_t timeout_ms);
    /* Bytes accepted (0 or more; 0 also when the time ran out), -1 closed or
     * failed. With TLS a write that returned 0 must be repeated with the same
     * data and length. */
    int32_t nonblocking_write(const char *data, int32_t length);
    int32_t blocking_write(const char *data, int32_t length, int32_t timeout_ms);

    /* Waits at most timeout_ms until one of the count connected sockets
     * (at most PLATFORM_SOCKET_WAIT_MAX) has something for a read: bytes
     * (over TLS, decrypted ones OpenSSL holds count at once), a close or an
     * error. Its index; -1 when the time ran out, -2 on failure. */
    static int32_t wait_readable_any(qerl_tcp_socket *const *sockets, int32_t count,
                                     int32_t timeout_ms);

    /* Exchanges everything with other (socket, TLS object, state, names), so
     * an open connection can move between owners without closing. */
    void swap_with(qerl_tcp_socket *other);
    /* 1 when the TLS session of this connection was resumed, not new. */
    int32_t session_resumed() const;

    /* State unconnected, socket closed; the TLS object stays until
     * disable_ssl(), the next ssl_try_connect() or destruction. */
    void close();

    /* Prints the oldest queued OpenSSL error and code at level 256. */
    static void report_ssl_error(int32_t code);

  private:
    int32_t drop_connection();
    int32_t fail_ssl_setup();
    int32_t connect_error_pending();
    int32_t blocking_handshake();
    int32_t blocking_tls_read(char *buffer, int32_t size, int32_t timeout_ms);
};

#endif
