/*
 * Sockets on POSIX descriptors.
 *
 * Sockets are opened with SOCK_CLOEXEC (no started program inherits them);
 * send() passes MSG_NOSIGNAL so a peer that has gone is EPIPE, not SIGPIPE;
 * non-blocking mode is O_NONBLOCK, the POSIX form of FIONBIO. The wait uses
 * poll(), which has no FD_SETSIZE limit, and reports what select() would:
 * an error or hang-up counts as ready (the next call on the socket returns
 * the error or end of stream), out-of-band data as exceptional.
 *
 * errno values are grouped by meaning onto the transport's codes. A
 * non-blocking connect reports EINPROGRESS here (would-block on Windows);
 * both are transient. EPIPE (writing after the connection was shut down)
 * is a shut-down connection; ENFILE joins EMFILE and ENOMEM joins ENOBUFS,
 * since each pair means the same to a caller.
 */
#include "platform/socket.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/clock.h"

static_assert(int(AF_INET) == int(PLATFORM_AF_INET) &&
                  int(SOCK_STREAM) == int(PLATFORM_SOCK_STREAM),
              "address family and socket type numbers differ from the shared ones");
static_assert(sizeof(struct sockaddr_in) == 16, "sockaddr_in is not the 16-byte record");

/* The descriptor of a handle; -1 for PLATFORM_NO_SOCKET or anything above int. */
static int descriptor(platform_socket s) {
    return s <= platform_socket(INT32_MAX) ? int(s) : -1;
}

static int fail(int *os_error) {
    if (os_error != nullptr)
        *os_error = errno;
    return -1;
}

int32_t platform_socket_error_code(int os_error) {
    switch (os_error) {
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

int platform_socket_last_error() {
    return errno;
}

void platform_socket_clear_last_error() {
    errno = 0;
}

int platform_socket_startup(int *) {
    return 1;
}

platform_socket platform_socket_open(int32_t family, int32_t type, int32_t protocol,
                                     int *os_error) {
    int flags = SOCK_CLOEXEC | ((type & PLATFORM_SOCK_NONBLOCK) != 0 ? SOCK_NONBLOCK : 0);
    int fd = ::socket(family, (type & ~PLATFORM_SOCK_NONBLOCK) | flags, protocol);
    if (fd < 0) {
        fail(os_error);
        return PLATFORM_NO_SOCKET;
    }
    return platform_socket(fd);
}

int platform_socket_connect(platform_socket s, const void *address, int32_t length, int *os_error) {
    if (::connect(descriptor(s), static_cast<const struct sockaddr *>(address), socklen_t(length)) <
        0)
        return fail(os_error);
    return 0;
}

int32_t platform_socket_send(platform_socket s, const char *data, int32_t length, int *os_error) {
    ssize_t sent = ::send(descriptor(s), data, length > 0 ? size_t(length) : 0, MSG_NOSIGNAL);
    if (sent < 0)
        return fail(os_error);
    return int32_t(sent);
}

int32_t platform_socket_recv(platform_socket s, char *buffer, int32_t size, int *os_error) {
    ssize_t received = ::recv(descriptor(s), buffer, size > 0 ? size_t(size) : 0, 0);
    if (received < 0)
        return fail(os_error);
    return int32_t(received);
}

int platform_socket_set_no_delay(platform_socket s, int *os_error) {
    int on = 1;
    if (setsockopt(descriptor(s), IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on)) != 0) {
        fail(os_error);
        return 0;
    }
    return 1;
}

int platform_socket_set_nonblocking(platform_socket s, int on, int *os_error) {
    int fd = descriptor(s);
    int flags = fcntl(fd, F_GETFL);
    if (flags < 0) {
        fail(os_error);
        return 0;
    }
    flags = on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
    if (fcntl(fd, F_SETFL, flags) != 0) {
        fail(os_error);
        return 0;
    }
    return 1;
}

void platform_socket_close(platform_socket s) {
    if (s == PLATFORM_NO_SOCKET)
        return;
    /* The descriptor is gone after close() even when it reports EINTR on
     * Linux, so the result is not examined and never retried. */
    ::close(descriptor(s));
}

int platform_socket_pending_error(platform_socket s) {
    int error = 0;
    socklen_t length = sizeof(error);
    if (getsockopt(descriptor(s), SOL_SOCKET, SO_ERROR, &error, &length) != 0)
        return -1;
    return error;
}

/* What is left of timeout_ms since start (a platform_tick_count), for
 * poll(): -1 for no limit (a negative timeout_ms), never below 0. Unsigned
 * 32-bit tick arithmetic stays right across the counter's wrap. */
static int time_left_ms(uint32_t start, int32_t timeout_ms) {
    if (timeout_ms < 0)
        return -1;
    uint32_t spent = platform_tick_count() - start;
    return spent >= uint32_t(timeout_ms) ? 0 : int(uint32_t(timeout_ms) - spent);
}

int platform_socket_wait(platform_socket s, int for_write, int32_t timeout_ms,
                         platform_socket_readiness *readiness, int *os_error) {
    readiness->ready = 0;
    readiness->exceptional = 0;
    if (descriptor(s) < 0) {
        /* poll() would skip a negative descriptor and simply time out. */
        errno = EBADF;
        return fail(os_error);
    }
    const short wanted = for_write ? POLLOUT : POLLIN;
    const uint32_t start = platform_tick_count();
    for (;;) {
        int wait_ms = time_left_ms(start, timeout_ms);
        struct pollfd entry;
        entry.fd = descriptor(s);
        entry.events = short(wanted | POLLPRI);
        entry.revents = 0;
        int count = poll(&entry, 1, wait_ms);
        if (count < 0 && errno == EINTR)
            continue;
        if (count < 0)
            return fail(os_error);
        if (count == 0)
            return 0;
        if (entry.revents & POLLNVAL) {
            errno = EBADF;
            return fail(os_error);
        }
        readiness->ready = (entry.revents & (wanted | POLLERR | POLLHUP)) != 0;
        readiness->exceptional = (entry.revents & POLLPRI) != 0;
        return 1;
    }
}

int platform_socket_wait_readable_any(const platform_socket *sockets, int32_t count,
                                      int32_t timeout_ms, int32_t *first_ready, int *os_error) {
    if (count < 1 || count > PLATFORM_SOCKET_WAIT_MAX) {
        errno = EINVAL;
        return fail(os_error);
    }
    struct pollfd entries[PLATFORM_SOCKET_WAIT_MAX];
    for (int32_t i = 0; i < count; i++) {
        entries[i].fd = descriptor(sockets[i]);
        entries[i].events = short(POLLIN | POLLPRI);
        entries[i].revents = 0;
    }
    const uint32_t start = platform_tick_count();
    for (;;) {
        int wait_ms = time_left_ms(start, timeout_ms);
        int ready = poll(entries, nfds_t(count), wait_ms);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready < 0)
            return fail(os_error);
        if (ready == 0)
            return 0;
        for (int32_t i = 0; i < count; i++) {
            if (entries[i].revents != 0) {
                *first_ready = i;
                return 1;
            }
        }
        return 0;
    }
}

int platform_resolve_ipv4(const char *host, uint32_t *address) {
    struct addrinfo hints;
    memset(&hints, 0, sizeof(hints));
    hints.ai_family = AF_INET;
    struct addrinfo *results = nullptr;
    if (getaddrinfo(host, nullptr, &hints, &results) != 0)
        return 0;
    int found = 0;
    for (struct addrinfo *r = results; r != nullptr && !found; r = r->ai_next) {
        if (r->ai_family == AF_INET && r->ai_addr != nullptr &&
            r->ai_addrlen >= socklen_t(sizeof(struct sockaddr_in))) {
            struct sockaddr_in in;
            memcpy(&in, r->ai_addr, sizeof(in));
            memcpy(address, &in.sin_addr.s_addr, sizeof(*address));
            found = 1;
        }
    }
    freeaddrinfo(results);
    return found;
}
