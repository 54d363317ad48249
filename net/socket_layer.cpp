/*
 * Socket layer over BSD sockets: start-up flag, errno translation, select
 * wrapper, dotted-quad test and IPv4 name resolution.
 *
 * errno values are grouped by meaning onto the transport's codes. Notably a
 * non-blocking connect reports EINPROGRESS here (would-block elsewhere) and
 * both are transient; EPIPE (writing after the connection was shut down) is
 * a shut-down connection; ENFILE joins EMFILE and ENOMEM joins ENOBUFS,
 * since each pair means the same to a caller.
 */
#include "net/socket_layer.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "support/diag.h"

int32_t socket_stack_started = 0;

void check_socket_stack_startup() {
    if (socket_stack_started)
        return;
    /* BSD sockets need no start-up call; the trace and the flag remain so
     * the first socket of a process shows the same way everywhere. */
    diag_print("check_socket_stack_startup(), WSAStartup success.", DIAG_TRACE);
    socket_stack_started = 1;
}

int32_t map_socket_error_number(int error_number) {
    switch (error_number) {
    case 0:
        return sock_err_none;
    case EBADF:
    case EINVAL:
    case ENOTSOCK:
        return sock_err_bad_socket;
    case EFAULT:
        return sock_err_fault;
    case EMFILE:
    case ENFILE:
        return sock_err_no_sockets;
    case ENOBUFS:
    case ENOMEM:
        return sock_err_no_buffers;
    case EMSGSIZE:
        return sock_err_message_size;
    case EADDRINUSE:
        return sock_err_address_in_use;
    case ESHUTDOWN:
    case EPIPE:
        return sock_err_shut_down;
    case ECONNABORTED:
    case ECONNRESET:
        return sock_err_connection_lost;
    case EHOSTDOWN:
        return sock_err_host_down;
    case EHOSTUNREACH:
        return sock_err_host_unreachable;
    case ENETDOWN:
        return sock_err_network_down;
    case ENETUNREACH:
        return sock_err_network_unreachable;
    case ENETRESET:
        return sock_err_network_reset;
#if EWOULDBLOCK != EAGAIN
    case EWOULDBLOCK:
#endif
    case EAGAIN:
        return sock_err_would_block;
    case EINPROGRESS:
        return sock_err_in_progress;
    case EINTR:
        return sock_err_interrupted;
    case ECONNREFUSED:
        return sock_err_refused;
    case ETIMEDOUT:
        return sock_err_timed_out;
    case EALREADY:
        return sock_err_already;
    case EISCONN:
        return sock_err_is_connected;
    case ENOTCONN:
        return sock_err_not_connected;
    default:
        return sock_err_other;
    }
}

int32_t map_socket_error() {
    return map_socket_error_number(errno);
}

int32_t is_transient_socket_error(int32_t code) {
    return code == sock_err_would_block || code == sock_err_in_progress ||
           code == sock_err_interrupted || code == sock_err_none;
}

int32_t socket_select(int nfds, fd_set *read_set, fd_set *write_set, fd_set *exception_set,
                      struct timeval *timeout) {
    int count = select(nfds, read_set, write_set, exception_set, timeout);
    if (count < 0)
        return map_socket_error();
    return count;
}

int32_t is_dotted_quad(const char *text) {
    if (!text || !*text)
        return 0;
    int32_t dots = 0;
    int32_t digits = 0;
    int32_t group_value = 0;
    int32_t group_digits = 0;
    for (const char *p = text;; ++p) {
        char c = *p;
        if (c >= '0' && c <= '9') {
            ++digits;
            ++group_digits;
            /* Leading zeros keep the value small; stop growing past 255 so a
             * long run of digits cannot overflow. */
            if (group_value <= 255)
                group_value = group_value * 10 + (c - '0');
            continue;
        }
        if (c != '.' && c != '\0')
            return 0;
        /* End of a group: it must be non-empty and at most 255. */
        if (group_digits == 0 || group_value > 255)
            return 0;
        if (c == '\0')
            break;
        ++dots;
        group_value = 0;
        group_digits = 0;
    }
    return dots == 3 && digits >= 4 && digits <= 12;
}

int32_t resolve_ipv4_address(const char *host, ipv4_socket_address *address) {
    if (!host || !address)
        return 0;
    if (is_dotted_quad(host)) {
        /* inet_addr reads each group as decimal here: leading zeros are
         * accepted by is_dotted_quad but inet_addr would read them as octal,
         * so the groups are converted by hand. */
        uint32_t value = 0;
        uint32_t group = 0;
        for (const char *p = host;; ++p) {
            if (*p >= '0' && *p <= '9') {
                group = group * 10 + static_cast<uint32_t>(*p - '0');
            } else {
                value = (value << 8) | group;
                group = 0;
                if (*p == '\0')
                    break;
            }
        }
        address->address = htonl(value);
        address->family = AF_INET;
        return 1;
    }
    check_socket_stack_startup();
    struct addrinfo hints;
    memset(&hints, 0, sizeof(hints));
    hints.ai_family = AF_INET;
    struct addrinfo *results = nullptr;
    if (getaddrinfo(host, nullptr, &hints, &results) != 0)
        return 0;
    for (struct addrinfo *r = results; r; r = r->ai_next) {
        if (r->ai_family == AF_INET && r->ai_addr &&
            r->ai_addrlen >= static_cast<socklen_t>(sizeof(struct sockaddr_in))) {
            struct sockaddr_in in;
            memcpy(&in, r->ai_addr, sizeof(in));
            address->address = in.sin_addr.s_addr;
            address->family = AF_INET;
            freeaddrinfo(results);
            return 1;
        }
    }
    freeaddrinfo(results);
    return 0;
}
