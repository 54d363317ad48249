/*
 * qerl_network_socket: one platform socket handle and thin wrappers around
 * the calls made on it.
 *
 * The calls go through the platform layer (platform/socket.h): no socket is
 * inherited by a started program, so none survives into the game process
 * that replaces the launcher, and send() never raises SIGPIPE: writing to a
 * peer that has gone is a failed write with a code, not a dead launcher.
 *
 * Invariant: handle is either a socket this object owns or
 * invalid_socket_handle; close() is safe to repeat and closes the descriptor
 * once. The object is embedded by value in qerl_tcp_socket and not copyable.
 */
#ifndef VELLMORA_NET_NETWORK_SOCKET_H
#define VELLMORA_NET_NETWORK_SOCKET_H

#include <cstdint>

#include "net/socket_layer.h"
#include "platform/socket.h"

/* Pointer-sized (a Winsock SOCKET is a handle, not a small index). */
typedef platform_socket socket_handle;
static const socket_handle invalid_socket_handle = PLATFORM_NO_SOCKET;

struct qerl_network_socket {
    socket_handle handle;

    /* Starts the socket stack if needed; holds no socket. */
    qerl_network_socket();
    /* Closes a socket still held. */
    ~qerl_network_socket();
    qerl_network_socket(const qerl_network_socket &) = delete;
    qerl_network_socket &operator=(const qerl_network_socket &) = delete;

    /* socket(family, type, protocol), stored whatever it is; 1 when the new
     * handle is valid, else 0. A handle already held is not closed first. */
    int32_t create(int32_t family, int32_t type, int32_t protocol);
    /* 0, or a negative socket_result. */
    int32_t connect(const ipv4_socket_address *address, int32_t length);
    /* Bytes accepted (0 or more), or a negative socket_result. */
    int32_t send(const char *data, int32_t length);
    /* Bytes received, 0 when the peer closed, or a negative socket_result. */
    int32_t recv(char *buffer, int32_t size);
    /* TCP_NODELAY on; 1 on success, 0 on failure (the socket still works,
     * only slower: callers go on). */
    int32_t set_no_delay();
    /* 1 on success, 0 (with a level-2 message) on failure. */
    int32_t set_blocking();
    int32_t set_nonblocking();
    /* Closes the handle if one is held. */
    void close();
};

#endif
