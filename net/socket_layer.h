/*
 * The lowest layer of the network transport, over BSD sockets.
 *
 * Every wrapper here (and in qerl_network_socket, qerl_tcp_socket) returns a
 * non-negative count or 0 on success, or one of the negative socket_result
 * codes below. The codes name what went wrong, not the platform's error
 * number: map_socket_error() translates errno by meaning, so a caller reads
 * the same code for the same event on every platform.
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
#include <sys/select.h>
#include <sys/time.h>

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

/* Makes sure the socket stack is started (nothing to start on POSIX; the
 * flag and its trace stay so callers behave alike on every platform). */
void check_socket_stack_startup();

/* Translates errno into a socket_result code. */
int32_t map_socket_error();
/* The translation itself, for one platform error number (0 gives -2). */
int32_t map_socket_error_number(int error_number);

/* 1 for -30, -31, -32 and -2, else 0. */
int32_t is_transient_socket_error(int32_t code);

/* select() with its arguments unchanged; the count (0: the time ran out) or,
 * when select fails, map_socket_error(). Descriptors in the sets must be
 * below FD_SETSIZE. */
int32_t socket_select(int nfds, fd_set *read_set, fd_set *write_set, fd_set *exception_set,
                      struct timeval *timeout);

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
