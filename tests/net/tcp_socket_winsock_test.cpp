/*
 * qerl_tcp_socket over Winsock, against a listener on 127.0.0.1 that the
 * test opens itself. tcp_socket_test.cpp drives its peers with POSIX calls;
 * these are the outcomes that differ most in how Winsock reports them: a
 * refused connect arrives in select's exception set, a non-blocking connect
 * starts with WSAEWOULDBLOCK, errno stays 0 throughout, and a peer's close,
 * a silent peer and data both ways must still read as on every system.
 */
#ifdef _WIN32
#include "net/tcp_socket.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <cerrno>
#include <cstring>
#include <gtest/gtest.h>
#include <string>

namespace {

/* Bound to 127.0.0.1 on a free port; listening unless told not to (then the
 * port refuses connections). */
struct winsock_listener {
    SOCKET handle = INVALID_SOCKET;
    int32_t port = 0;
    explicit winsock_listener(bool listening) {
        check_socket_stack_startup();
        handle = socket(AF_INET, SOCK_STREAM, 0);
        struct sockaddr_in address;
        memset(&address, 0, sizeof(address));
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        int length = sizeof(address);
        if (handle == INVALID_SOCKET ||
            bind(handle, reinterpret_cast<sockaddr *>(&address), sizeof(address)) != 0 ||
            getsockname(handle, reinterpret_cast<sockaddr *>(&address), &length) != 0 ||
            (listening && listen(handle, 4) != 0))
            return;
        port = ntohs(address.sin_port);
    }
    ~winsock_listener() {
        if (handle != INVALID_SOCKET)
            closesocket(handle);
    }
    SOCKET accept_one() {
        fd_set readable;
        FD_ZERO(&readable);
        FD_SET(handle, &readable);
        struct timeval limit = {5, 0};
        if (select(0, &readable, nullptr, nullptr, &limit) != 1)
            return INVALID_SOCKET;
        return accept(handle, nullptr, nullptr);
    }
};

ipv4_socket_address loopback() {
    ipv4_socket_address address;
    memset(&address, 0, sizeof(address));
    address.family = AF_INET;
    address.address = htonl(INADDR_LOOPBACK);
    return address;
}

} // namespace

TEST(TcpSocketWinsock, ExchangesDataTimesOutAndSeesThePeersClose) {
    winsock_listener listener(true);
    ASSERT_NE(listener.port, 0);
    qerl_tcp_socket c;
    ipv4_socket_address peer = loopback();
    errno = 0;
    ASSERT_EQ(c.blocking_connect(&peer, listener.port, 5000), 1);
    EXPECT_EQ(c.state, qerl_tcp_socket::connected);
    /* Started non-blocking: WSAEWOULDBLOCK (-30), or 0 when done at once. */
    EXPECT_TRUE(c.write_error == 0 || c.write_error == sock_err_would_block) << c.write_error;
    SOCKET server = listener.accept_one();
    ASSERT_NE(server, INVALID_SOCKET);

    EXPECT_EQ(c.blocking_write("GET /", 5, 5000), 5);
    char buffer[64];
    int got = recv(server, buffer, sizeof(buffer), 0);
    EXPECT_EQ(std::string(buffer, got > 0 ? size_t(got) : 0), "GET /");

    /* Silence: the wait runs out, nothing changes; a read now would block. */
    EXPECT_EQ(c.blocking_read(buffer, sizeof(buffer), 100), 0);
    EXPECT_EQ(c.nonblocking_read(buffer, sizeof(buffer)), 0);
    EXPECT_EQ(c.read_error, sock_err_would_block);
    EXPECT_EQ(c.state, qerl_tcp_socket::connected);
    EXPECT_EQ(errno, 0) << "Winsock errors never come through errno";

    ASSERT_EQ(send(server, "HTTP/1.1 200 OK", 15, 0), 15);
    EXPECT_EQ(c.blocking_read(buffer, sizeof(buffer), 5000), 15);
    closesocket(server);
    EXPECT_EQ(c.blocking_read(buffer, sizeof(buffer), 5000), -1);
    EXPECT_EQ(c.read_error, 0) << "a clean close";
    EXPECT_EQ(c.state, qerl_tcp_socket::unconnected);
    EXPECT_EQ(c.socket.handle, invalid_socket_handle);
}

TEST(TcpSocketWinsock, RefusedConnectIsAConnectionLost) {
    winsock_listener bound(false);
    ASSERT_NE(bound.port, 0);
    qerl_tcp_socket c;
    ipv4_socket_address peer = loopback();
    /* Windows itself retries a refused connect for about two seconds. */
    EXPECT_EQ(c.blocking_connect(&peer, bound.port, 10000), -1);
    EXPECT_EQ(c.write_error, sock_err_connection_lost);
    EXPECT_EQ(c.state, qerl_tcp_socket::unconnected);
    EXPECT_EQ(c.socket.handle, invalid_socket_handle);
}
#endif
