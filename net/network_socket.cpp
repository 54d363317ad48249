/*
 * qerl_network_socket on a POSIX descriptor.
 *
 * Sockets are created with SOCK_CLOEXEC so the game process started by exec
 * inherits none. send() passes MSG_NOSIGNAL: a peer that has gone makes the
 * write fail with EPIPE (a code) instead of raising SIGPIPE. Blocking mode
 * is switched with fcntl(O_NONBLOCK), the POSIX form of FIONBIO.
 */
#include "net/network_socket.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "support/diag.h"

qerl_network_socket::qerl_network_socket() : handle(invalid_socket_handle) {
    check_socket_stack_startup();
}

qerl_network_socket::~qerl_network_socket() {
    close();
}

int32_t qerl_network_socket::create(int32_t family, int32_t type, int32_t protocol) {
    handle = ::socket(family, type | SOCK_CLOEXEC, protocol);
    return handle != invalid_socket_handle;
}

int32_t qerl_network_socket::connect(const ipv4_socket_address *address, int32_t length) {
    /* ipv4_socket_address has the layout of sockaddr_in. */
    if (::connect(handle, reinterpret_cast<const struct sockaddr *>(address),
                  static_cast<socklen_t>(length)) < 0)
        return map_socket_error();
    return 0;
}

int32_t qerl_network_socket::send(const char *data, int32_t length) {
    if (length < 0)
        length = 0;
    ssize_t sent = ::send(handle, data, static_cast<size_t>(length), MSG_NOSIGNAL);
    if (sent < 0)
        return map_socket_error();
    return static_cast<int32_t>(sent);
}

int32_t qerl_network_socket::recv(char *buffer, int32_t size) {
    if (size < 0)
        size = 0;
    ssize_t received = ::recv(handle, buffer, static_cast<size_t>(size), 0);
    if (received < 0)
        return map_socket_error();
    return static_cast<int32_t>(received);
}

static int32_t set_nonblocking_flag(socket_handle handle, int on) {
    int flags = fcntl(handle, F_GETFL);
    if (flags < 0)
        return 0;
    flags = on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
    return fcntl(handle, F_SETFL, flags) == 0;
}

int32_t qerl_network_socket::set_blocking() {
    if (!set_nonblocking_flag(handle, 0)) {
        diag_print("Error in qerl_network_socket::set_blocking(), setting blocking mode failed.",
                   DIAG_ERROR);
        return 0;
    }
    return 1;
}

int32_t qerl_network_socket::set_nonblocking() {
    if (!set_nonblocking_flag(handle, 1)) {
        diag_print(
            "Error in qerl_network_socket::set_nonblocking(), setting nonblocking mode failed.",
            DIAG_ERROR);
        return 0;
    }
    return 1;
}

void qerl_network_socket::close() {
    if (handle == invalid_socket_handle)
        return;
    /* The descriptor is gone after close() even when it reports EINTR on
     * Linux, so the result is not examined and never retried. */
    ::close(handle);
    handle = invalid_socket_handle;
}
