/*
 * Sockets on Winsock 2.2.
 *
 * Winsock leaves errno alone: the error of a failed call is read from
 * WSAGetLastError() right where it fails and translated by the table below,
 * whose rows are the WSAE codes of the transport's result table. Sockets
 * are made with WSA_FLAG_NO_HANDLE_INHERIT (no started program inherits
 * them); where the system is older than that flag, the handle is made
 * non-inheritable after the fact. send() never raises a signal on Windows.
 *
 * The wait is select() on an fd_set holding the one socket. On Windows an
 * fd_set is a counted array of handles, not a bit map indexed by the
 * handle, so any SOCKET value fits and no FD_SETSIZE comparison applies.
 * A refused or failed non-blocking connect is reported in the exception set.
 */
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <cstring>

#include "platform/socket.h"

static_assert(sizeof(SOCKET) == sizeof(platform_socket), "SOCKET must fit platform_socket");
static_assert(INVALID_SOCKET == PLATFORM_NO_SOCKET, "INVALID_SOCKET must be PLATFORM_NO_SOCKET");
static_assert(AF_INET == int(PLATFORM_AF_INET) && SOCK_STREAM == int(PLATFORM_SOCK_STREAM),
              "address family and socket type numbers differ from the shared ones");
static_assert(sizeof(struct sockaddr_in) == 16, "sockaddr_in is not the 16-byte record");

#ifndef WSA_FLAG_NO_HANDLE_INHERIT
#define WSA_FLAG_NO_HANDLE_INHERIT 0x80
#endif

static SOCKET native(platform_socket s) {
    return static_cast<SOCKET>(s);
}

static int fail(int *os_error) {
    if (os_error != nullptr)
        *os_error = WSAGetLastError();
    return -1;
}

int32_t platform_socket_error_code(int os_error) {
    switch (os_error) {
    case 0:
        return sock_err_none;
    case WSANOTINITIALISED:
        return sock_err_not_initialised;
    case WSAEBADF:
    case WSAEINVAL:
    case WSAENOTSOCK:
        return sock_err_bad_socket;
    case WSAEFAULT:
        return sock_err_fault;
    case WSAEMFILE:
        return sock_err_no_sockets;
    case WSAENOBUFS:
        return sock_err_no_buffers;
    case WSAEMSGSIZE:
        return sock_err_message_size;
    case WSAEADDRINUSE:
        return sock_err_address_in_use;
    case WSAESHUTDOWN:
    case WSAEDISCON:
        return sock_err_shut_down;
    case WSAECONNABORTED:
    case WSAECONNRESET:
        return sock_err_connection_lost;
    case WSAEHOSTDOWN:
        return sock_err_host_down;
    case WSAEHOSTUNREACH:
        return sock_err_host_unreachable;
    case WSAENETDOWN:
        return sock_err_network_down;
    case WSAENETUNREACH:
        return sock_err_network_unreachable;
    case WSAENETRESET:
        return sock_err_network_reset;
    case WSAEWOULDBLOCK:
        return sock_err_would_block;
    case WSAEINPROGRESS:
        return sock_err_in_progress;
    case WSAEINTR:
        return sock_err_interrupted;
    case WSAECONNREFUSED:
        return sock_err_refused;
    case WSAETIMEDOUT:
        return sock_err_timed_out;
    case WSAEALREADY:
        return sock_err_already;
    case WSAEISCONN:
        return sock_err_is_connected;
    case WSAENOTCONN:
        return sock_err_not_connected;
    default:
        return sock_err_other;
    }
}

int platform_socket_last_error() {
    return WSAGetLastError();
}

void platform_socket_clear_last_error() {
    WSASetLastError(0);
}

int platform_socket_startup(int *os_error) {
    WSADATA data;
    /* WSAStartup returns its error rather than setting WSAGetLastError(). */
    int error = WSAStartup(MAKEWORD(2, 2), &data);
    if (error != 0) {
        if (os_error != nullptr)
            *os_error = error;
        return 0;
    }
    return 1;
}

platform_socket platform_socket_open(int32_t family, int32_t type, int32_t protocol,
                                     int *os_error) {
    const int nonblocking = (type & PLATFORM_SOCK_NONBLOCK) != 0;
    type &= ~PLATFORM_SOCK_NONBLOCK;
    SOCKET s = WSASocketW(family, type, protocol, nullptr, 0,
                          WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
    if (s == INVALID_SOCKET && WSAGetLastError() == WSAEINVAL) {
        /* A system before Windows 7 SP1 refuses the flag. */
        s = WSASocketW(family, type, protocol, nullptr, 0, WSA_FLAG_OVERLAPPED);
        if (s != INVALID_SOCKET)
            SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
    }
    if (s == INVALID_SOCKET) {
        fail(os_error);
        return PLATFORM_NO_SOCKET;
    }
    u_long on = 1;
    if (nonblocking && ioctlsocket(s, FIONBIO, &on) == SOCKET_ERROR) {
        fail(os_error);
        closesocket(s);
        return PLATFORM_NO_SOCKET;
    }
    return platform_socket(s);
}

int platform_socket_connect(platform_socket s, const void *address, int32_t length, int *os_error) {
    if (::connect(native(s), static_cast<const struct sockaddr *>(address), length) == SOCKET_ERROR)
        return fail(os_error);
    return 0;
}

int platform_socket_set_no_delay(platform_socket s, int *os_error) {
    BOOL on = TRUE;
    if (setsockopt(native(s), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char *>(&on),
                   sizeof(on)) == SOCKET_ERROR) {
        fail(os_error);
        return 0;
    }
    return 1;
}

int32_t platform_socket_send(platform_socket s, const char *data, int32_t length, int *os_error) {
    int sent = ::send(native(s), data, length > 0 ? length : 0, 0);
    if (sent == SOCKET_ERROR)
        return fail(os_error);
    return sent;
}

int32_t platform_socket_recv(platform_socket s, char *buffer, int32_t size, int *os_error) {
    int received = ::recv(native(s), buffer, size > 0 ? size : 0, 0);
    if (received == SOCKET_ERROR)
        return fail(os_error);
    return received;
}

int platform_socket_set_nonblocking(platform_socket s, int on, int *os_error) {
    u_long mode = on ? 1 : 0;
    if (ioctlsocket(native(s), FIONBIO, &mode) == SOCKET_ERROR) {
        fail(os_error);
        return 0;
    }
    return 1;
}

void platform_socket_close(platform_socket s) {
    if (s == PLATFORM_NO_SOCKET)
        return;
    closesocket(native(s));
}

int platform_socket_pending_error(platform_socket s) {
    int error = 0;
    int length = sizeof(error);
    if (getsockopt(native(s), SOL_SOCKET, SO_ERROR, reinterpret_cast<char *>(&error), &length) != 0)
        return -1;
    return error;
}

/* timeout_ms as select() takes it: *limit filled in, or null (no limit)
 * for a negative timeout_ms. */
static struct timeval *select_limit(int32_t timeout_ms, struct timeval *limit) {
    if (timeout_ms < 0)
        return nullptr;
    limit->tv_sec = long(timeout_ms / 1000);
    limit->tv_usec = long(timeout_ms % 1000) * 1000;
    return limit;
}

int platform_socket_wait(platform_socket s, int for_write, int32_t timeout_ms,
                         platform_socket_readiness *readiness, int *os_error) {
    readiness->ready = 0;
    readiness->exceptional = 0;
    fd_set ready_set;
    fd_set exception_set;
    FD_ZERO(&ready_set);
    FD_ZERO(&exception_set);
    FD_SET(native(s), &ready_set);
    FD_SET(native(s), &exception_set);
    struct timeval limit;
    struct timeval *limit_pointer = select_limit(timeout_ms, &limit);
    /* The first argument is ignored by Winsock. */
    int count = select(0, for_write ? nullptr : &ready_set, for_write ? &ready_set : nullptr,
                       &exception_set, limit_pointer);
    if (count == SOCKET_ERROR)
        return fail(os_error);
    if (count == 0)
        return 0;
    readiness->ready = FD_ISSET(native(s), &ready_set) != 0;
    readiness->exceptional = FD_ISSET(native(s), &exception_set) != 0;
    return 1;
}

int platform_socket_wait_readable_any(const platform_socket *sockets, int32_t count,
                                      int32_t timeout_ms, int32_t *first_ready, int *os_error) {
    /* Winsock's fd_set is a list of handles holding FD_SETSIZE (64) of them. */
    if (count < 1 || count > PLATFORM_SOCKET_WAIT_MAX || count > FD_SETSIZE) {
        WSASetLastError(WSAEINVAL);
        return fail(os_error);
    }
    fd_set ready_set;
    fd_set exception_set;
    FD_ZERO(&ready_set);
    FD_ZERO(&exception_set);
    for (int32_t i = 0; i < count; i++) {
        FD_SET(native(sockets[i]), &ready_set);
        FD_SET(native(sockets[i]), &exception_set);
    }
    struct timeval limit;
    struct timeval *limit_pointer = select_limit(timeout_ms, &limit);
    int ready = select(0, &ready_set, nullptr, &exception_set, limit_pointer);
    if (ready == SOCKET_ERROR)
        return fail(os_error);
    if (ready == 0)
        return 0;
    for (int32_t i = 0; i < count; i++) {
        if (FD_ISSET(native(sockets[i]), &ready_set) ||
            FD_ISSET(native(sockets[i]), &exception_set)) {
            *first_ready = i;
            return 1;
        }
    }
    return 0;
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
            r->ai_addrlen >= sizeof(struct sockaddr_in)) {
            struct sockaddr_in in;
            memcpy(&in, r->ai_addr, sizeof(in));
            memcpy(address, &in.sin_addr.s_addr, sizeof(*address));
            found = 1;
        }
    }
    freeaddrinfo(results);
    return found;
}
