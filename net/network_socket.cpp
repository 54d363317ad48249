/*
 * qerl_network_socket over the platform's sockets. Each wrapper keeps the
 * native error of a failed call and hands back its socket_result code.
 */
#include "net/network_socket.h"

#include "support/diag.h"

qerl_network_socket::qerl_network_socket() : handle(invalid_socket_handle) {
    // Done here because create() does not check the stack itself.
    check_socket_stack_startup();
}

qerl_network_socket::~qerl_network_socket() {
    close();
}

int32_t qerl_network_socket::create(int32_t family, int32_t type, int32_t protocol) {
    // The null error slot drops the native code, so a caller learns only that the open failed.
    // Call close() before a second create(), or the earlier handle is overwritten and lost.
    handle = platform_socket_open(family, type, protocol, nullptr);
    return handle != invalid_socket_handle;
}

int32_t qerl_network_socket::connect(const ipv4_socket_address *address, int32_t length) {
    int os_error = 0;
    // os_error is read only after a negative result.
    if (platform_socket_connect(handle, address, length, &os_error) < 0)
        return map_socket_error_number(os_error);
    return 0;
}

int32_t qerl_network_socket::send(const char *data, int32_t length) {
    int os_error = 0;
    // A negative length such as -5 becomes a request for 0 bytes. The result can be less than
    // length, and the caller must send the rest.
    int32_t sent = platform_socket_send(handle, data, length < 0 ? 0 : length, &os_error);
    if (sent < 0)
        return map_socket_error_number(os_error);
    return sent;
}

int32_t qerl_network_socket::recv(char *buffer, int32_t size) {
    int os_error = 0;
    // A size of 0 or less asks for 0 bytes, so a 0 result then says nothing about the peer having
    // closed.
    int32_t received = platform_socket_recv(handle, buffer, size < 0 ? 0 : size, &os_error);
    if (received < 0)
        return map_socket_error_number(os_error);
    return received;
}

int32_t qerl_network_socket::set_no_delay() {
    return platform_socket_set_no_delay(handle, nullptr);
}

int32_t qerl_network_socket::set_blocking() {
    // The second argument selects the mode: 0 here, 1 in set_nonblocking().
    if (!platform_socket_set_nonblocking(handle, 0, nullptr)) {
        diag_print("Error in qerl_network_socket::set_blocking(), setting blocking mode failed.",
                   DIAG_ERROR);
        return 0;
    }
    return 1;
}

int32_t qerl_network_socket::set_nonblocking() {
    if (!platform_socket_set_nonblocking(handle, 1, nullptr)) {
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
    platform_socket_close(handle);
    // Makes a later close(), including the destructor's, return early instead of closing a handle
    // value the system may have reused.
    handle = invalid_socket_handle;
}
