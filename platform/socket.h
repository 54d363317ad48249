/*
 * Sockets through the platform: the few operations the transport needs on
 * an IPv4 TCP client socket, with the system's error translated into the
 * transport's result codes (socket_result) where the call fails.
 *
 * Conventions of every function here:
 *   - a failing call returns -1 (or PLATFORM_NO_SOCKET) and, when os_error
 *     is not null, stores the system's own error number there: errno on
 *     POSIX, WSAGetLastError() on Windows; it is never read from errno on
 *     Windows, where Winsock leaves errno alone;
 *   - platform_socket_error_code() maps such a number onto socket_result by
 *     meaning, so the same event gives the same code on every system;
 *   - nothing raises a signal: a send to a peer that has gone fails with a
 *     code (no SIGPIPE);
 *   - sockets are not inherited by programs the process starts later, so
 *     the game started in place of the launcher holds none of them.
 *
 * The one-socket wait hides fd_set and its limits: on POSIX it uses poll(),
 * so a descriptor number above FD_SETSIZE works; on Windows a SOCKET is a
 * handle, not an index, and no index check applies. An interrupted wait
 * resumes with the time that is left, so a wait is never shorter than asked
 * unless the socket became ready.
 *
 * Everything runs on one thread. The stack start-up is process-wide: once
 * it has succeeded it is never undone.
 */
#ifndef VELLMORA_PLATFORM_SOCKET_H
#define VELLMORA_PLATFORM_SOCKET_H

#include <cstdint>

#include "platform/handle_types.h"

/*
 * The transport's socket result codes. Non-negative values are counts or
 * success. The transient codes -30, -31, -32 and -2 mean "not done yet, try
 * again", never "failed".
 */
enum socket_result : int32_t {
    sock_err_other = -1,
    sock_err_none = -2,
    sock_err_not_initialised = -10,
    sock_err_bad_socket = -11,
    sock_err_fault = -12,
    sock_err_no_sockets = -13,
    sock_err_no_buffers = -14,
    sock_err_message_size = -15,
    sock_err_address_in_use = -16,
    sock_err_shut_down = -20,
    sock_err_connection_lost = -21,
    sock_err_host_down = -22,
    sock_err_host_unreachable = -23,
    sock_err_network_down = -24,
    sock_err_network_unreachable = -25,
    sock_err_network_reset = -26,
    sock_err_would_block = -30,
    sock_err_in_progress = -31,
    sock_err_interrupted = -32,
    sock_err_refused = -40,
    sock_err_timed_out = -41,
    sock_err_already = -42,
    sock_err_is_connected = -43,
    sock_err_not_connected = -44,
};

/* Address family and socket type values; the same numbers on every system
 * the launcher runs on (checked where the system's own are visible). */
enum {
    PLATFORM_AF_INET = 2,
    PLATFORM_SOCK_STREAM = 1,
    PLATFORM_SOCK_NONBLOCK = 0x800, /* a flag for platform_socket_open's type */
};

/* The socket_result for a native socket error number (0 gives -2, a number
 * without a meaning of its own gives -1). */
int32_t platform_socket_error_code(int os_error);
/* The calling thread's last native socket error (errno / WSAGetLastError). */
int platform_socket_last_error();
/* Sets it to 0, so that a library call that fails without a socket error
 * (a TLS peer that closed without notice) can be told from one with. */
void platform_socket_clear_last_error();

/*
 * Starts the socket stack (WSAStartup 2.2 on Windows; nothing to do on
 * POSIX). 1 on success; 0 with *os_error on failure, and a later call tries
 * again.
 */
int platform_socket_startup(int *os_error);

/* A new socket, not inherited by started programs; PLATFORM_NO_SOCKET on
 * failure. PLATFORM_SOCK_NONBLOCK or'ed into type opens it in non-blocking
 * mode (one call on Linux instead of a mode switch after). */
platform_socket platform_socket_open(int32_t family, int32_t type, int32_t protocol, int *os_error);
/* Connects to a 16-byte IPv4 socket address record (sockaddr_in layout).
 * 0, or -1 (a non-blocking connect under way fails with its transient error). */
int platform_socket_connect(platform_socket s, const void *address, int32_t length, int *os_error);
/* Bytes accepted or received (0 from recv: the peer closed), or -1. */
int32_t platform_socket_send(platform_socket s, const char *data, int32_t length, int *os_error);
int32_t platform_socket_recv(platform_socket s, char *buffer, int32_t size, int *os_error);
/* Turns off the delay of small writes (TCP_NODELAY) on a TCP socket: a
 * request must not wait a round trip for the acknowledgement of the write
 * before it (a TLS handshake's last flight). 1 on success, 0 on failure. */
int platform_socket_set_no_delay(platform_socket s, int *os_error);
/* Switches non-blocking mode on (1) or off (0); 1 on success, 0 on failure. */
int platform_socket_set_nonblocking(platform_socket s, int on, int *os_error);
/* Closes the socket; PLATFORM_NO_SOCKET is ignored. The result is not
 * reported: the handle is gone afterwards either way. */
void platform_socket_close(platform_socket s);
/*
 * The error a finished non-blocking connect left on the socket (SO_ERROR):
 * 0 when it connected, the native error number otherwise, -1 when it cannot
 * be read.
 */
int platform_socket_pending_error(platform_socket s);

/* What a one-socket wait found. */
struct platform_socket_readiness {
    int ready;       /* readable (or writable when waiting to write) */
    int exceptional; /* in the exception set: out-of-band data; on Windows also a failed connect */
};

/*
 * Waits at most timeout_ms (negative: no limit) until s is readable
 * (for_write 0) or writable (for_write 1), or has an exceptional condition.
 * Returns 1 when one of them holds (see *readiness), 0 when the time ran out,
 * -1 on failure. A signal does not end the wait early.
 */
int platform_socket_wait(platform_socket s, int for_write, int32_t timeout_ms,
                         platform_socket_readiness *readiness, int *os_error);

enum { PLATFORM_SOCKET_WAIT_MAX = 64 }; /* sockets one wait_readable_any takes */

/*
 * Waits at most timeout_ms (negative: no limit) until one of the count
 * sockets (at most PLATFORM_SOCKET_WAIT_MAX) is readable, closed, failed or
 * has out-of-band data: what a read there would meet at once. Returns 1 with
 * *first_ready its index, 0 when the time ran out, -1 on failure (also for
 * a count out of bounds). A signal does not end the wait early.
 */
int platform_socket_wait_readable_any(const platform_socket *sockets, int32_t count,
                                      int32_t timeout_ms, int32_t *first_ready, int *os_error);

/*
 * The IPv4 address (network byte order, as 4 bytes in memory order) of the
 * first IPv4 result of a name lookup of host. 1 when found; 0 otherwise,
 * leaving *address alone. The stack must be started first on Windows.
 */
int platform_resolve_ipv4(const char *host, uint32_t *address);

#endif
