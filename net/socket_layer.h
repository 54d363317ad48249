/*
 * The lowest layer of the network transport, over the platform's sockets
 * (platform/socket.h, which also holds the socket_result codes).
 *
 * Every wrapper here (and in qerl_network_socket, qerl_tcp_socket) returns a
 * non-negative count or 0 on success, or one of the negative socket_result
 * codes. The codes name what went wrong, not the platform's error number:
 * the platform translates its own numbers (errno, WSAGetLastError) by
 * meaning, so a caller reads the same code for the same event everywhere.
 *
 * Transient codes (would block, in progress, interrupted, and "no error
 * recorded") mean "not done yet, try again later", never "failed".
 *
 * Only IPv4 stream sockets are used. Everything runs on one thread; the
 * start-up flag is a plain process-wide variable without a lock.
 */
#ifndef VELLMORA_NET_SOCKET_LAYER_H
#define VELLMORA_NET_SOCKET_LAYER_H

#include <cstdint>

#include "platform/socket.h"

/*
 * The 16-byte IPv4 socket address, laid out exactly like the platform's
 * sockaddr_in so it is handed to connect() as is.
 *   family  host byte order, 2 (AF_INET) once filled
 *   port    network byte order, written when a connection starts
 *   address network byte order
 *   zero    eight zero bytes
 * The owner zeroes the whole record before first use; resolution writes only
 * family and address.
 */
struct ipv4_socket_address {
    uint16_t family;
    uint16_t port;
    uint32_t address;
    uint8_t zero[8];
};
static_assert(sizeof(ipv4_socket_address) == 16, "ipv4_socket_address must be 16 bytes");

/* 0 until a stack start-up succeeded, then 1 for the rest of the process. */
extern int32_t socket_stack_started;

/* Makes sure the socket stack is started; a failed start-up is reported at
 * level 1 and tried again by the next call. */
void check_socket_stack_startup();

/* Translates the platform's last socket error into a socket_result code. */
int32_t map_socket_error();
/* The translation itself, for one platform error number (0 gives -2). */
int32_t map_socket_error_number(int error_number);

/* 1 for -30, -31, -32 and -2, else 0. */
int32_t is_transient_socket_error(int32_t code);

/*
 * The select wait of the transport, for the one socket it always watches:
 * at most timeout_ms (negative: no limit) until handle is readable
 * (for_write 0) or writable (for_write 1), or exceptional. Returns 1 with
 * *readiness filled, 0 when the time ran out, or the mapped negative code
 * when the wait fails. Any socket handle may be waited on: there is no
 * FD_SETSIZE bound.
 */
int32_t socket_wait(platform_socket handle, int for_write, int32_t timeout_ms,
                    platform_socket_readiness *readiness);

/*
 * 1 when text is an IPv4 address in dotted decimal form: only digits and
 * dots, exactly three dots, every group non-empty with a value of at most
 * 255 (leading zeros allowed), 4 to 12 digits in all. Else 0.
 */
int32_t is_dotted_quad(const char *text);

/*
 * Fills family and address of *address from a dotted quad (no lookup) or from
 * the first IPv4 result of a name lookup. Returns 1 when filled, 0 otherwise;
 * a failed lookup leaves the record untouched and prints nothing.
 */
int32_t resolve_ipv4_address(const char *host, ipv4_socket_address *address);

#endif
