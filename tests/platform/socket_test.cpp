/*
 * The platform's sockets against a real listener on 127.0.0.1 that the
 * test opens itself: bytes both ways, the would-block and refused codes
 * read from the system's own error (WSAGetLastError on Windows, where errno
 * stays 0), waits that time out, a peer's close, failures that keep their
 * native error, and waits on handles that an fd_set index could not hold.
 * On Windows the WSAE table is checked row by row.
 */
#include "platform/socket.h"

#include <cstring>
#include <gtest/gtest.h>
#include <string>

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#else
#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace {

#ifdef _WIN32
typedef SOCKET native_socket;
typedef int address_length;
#else
typedef int native_socket;
typedef socklen_t address_length;
#endif

/* A TCP socket bound to 127.0.0.1 on a free port, listening unless told not
 * to (a bound port nobody listens on refuses connections). */
struct loopback_listener {
    platform_socket handle = PLATFORM_NO_SOCKET;
    uint16_t port = 0;

    explicit loopback_listener(bool listening) {
        EXPECT_EQ(platform_socket_startup(nullptr), 1);
        handle = platform_socket_open(PLATFORM_AF_INET, PLATFORM_SOCK_STREAM, 0, nullptr);
        if (handle == PLATFORM_NO_SOCKET)
            return;
        struct sockaddr_in address;
        memset(&address, 0, sizeof(address));
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address_length length = sizeof(address);
        native_socket s = native_socket(handle);
        if (bind(s, reinterpret_cast<struct sockaddr *>(&address), sizeof(address)) != 0 ||
            getsockname(s, reinterpret_cast<struct sockaddr *>(&address), &length) != 0 ||
            (listening && listen(s, 4) != 0)) {
            platform_socket_close(handle);
            handle = PLATFORM_NO_SOCKET;
            return;
        }
        port = ntohs(address.sin_port);
    }
    ~loopback_listener() { platform_socket_close(handle); }
    loopback_listener(const loopback_listener &) = delete;
    loopback_listener &operator=(const loopback_listener &) = delete;

    /* The server's end of one connection, or PLATFORM_NO_SOCKET. */
    platform_socket accept_one() {
        platform_socket_readiness readiness;
        if (platform_socket_wait(handle, 0, 5000, &readiness, nullptr) != 1)
            return PLATFORM_NO_SOCKET;
        native_socket s = accept(native_socket(handle), nullptr, nullptr);
        return platform_socket(s);
    }
};

/* The 16-byte address record of 127.0.0.1:port. */
struct sockaddr_in loopback_address(uint16_t port) {
    struct sockaddr_in address;
    memset(&address, 0, sizeof(address));
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

/* A non-blocking client socket whose connect to port has been started:
 * *connect_error is the code of the connect call (0 when it finished). The
 * socket is opened non-blocking, or switched to it after (as_switch). */
platform_socket start_connect(uint16_t port, int32_t *connect_error, bool as_switch = false) {
    int32_t type = PLATFORM_SOCK_STREAM | (as_switch ? 0 : PLATFORM_SOCK_NONBLOCK);
    platform_socket s = platform_socket_open(PLATFORM_AF_INET, type, 0, nullptr);
    if (s == PLATFORM_NO_SOCKET)
        return s;
    if (as_switch) {
        EXPECT_EQ(platform_socket_set_nonblocking(s, 1, nullptr), 1);
    }
    struct sockaddr_in address = loopback_address(port);
    int os_error = 0;
    *connect_error = 0;
    if (platform_socket_connect(s, &address, sizeof(address), &os_error) != 0)
        *connect_error = platform_socket_error_code(os_error);
    return s;
}

/* Closes a handle at the end of a scope. */
struct socket_guard {
    platform_socket handle;
    ~socket_guard() { platform_socket_close(handle); }
};

} // namespace

TEST(PlatformSocket, CarriesBytesBothWaysTimesOutAndReportsThePeersClose) {
    loopback_listener listener(true);
    ASSERT_NE(listener.handle, PLATFORM_NO_SOCKET);
    int32_t connect_code = 0;
    socket_guard client{start_connect(listener.port, &connect_code)};
    ASSERT_NE(client.handle, PLATFORM_NO_SOCKET);
    /* A non-blocking connect is finished, or under way with a transient code
     * (EINPROGRESS on POSIX, WSAEWOULDBLOCK on Windows). */
    EXPECT_TRUE(connect_code == 0 || connect_code == sock_err_in_progress ||
                connect_code == sock_err_would_block)
        << connect_code;
    platform_socket_readiness readiness;
    ASSERT_EQ(platform_socket_wait(client.handle, 1, 5000, &readiness, nullptr), 1);
    EXPECT_EQ(readiness.ready, 1);
    EXPECT_EQ(readiness.exceptional, 0);
    EXPECT_EQ(platform_socket_pending_error(client.handle), 0);
    socket_guard server{listener.accept_one()};
    ASSERT_NE(server.handle, PLATFORM_NO_SOCKET);

    EXPECT_EQ(platform_socket_send(client.handle, "ping", 4, nullptr), 4);
    char buffer[16];
    ASSERT_EQ(platform_socket_wait(server.handle, 0, 5000, &readiness, nullptr), 1);
    ASSERT_EQ(platform_socket_recv(server.handle, buffer, sizeof(buffer), nullptr), 4);
    EXPECT_EQ(std::string(buffer, 4), "ping");

    /* Nothing to read yet: the wait runs out and recv would block, a code
     * taken from the system's socket error. */
    EXPECT_EQ(platform_socket_wait(client.handle, 0, 50, &readiness, nullptr), 0);
    int os_error = 0;
    EXPECT_EQ(platform_socket_recv(client.handle, buffer, sizeof(buffer), &os_error), -1);
    EXPECT_EQ(platform_socket_error_code(os_error), sock_err_would_block) << os_error;

    EXPECT_EQ(platform_socket_send(server.handle, "pong", 4, nullptr), 4);
    ASSERT_EQ(platform_socket_wait(client.handle, 0, 5000, &readiness, nullptr), 1);
    EXPECT_EQ(readiness.ready, 1);
    ASSERT_EQ(platform_socket_recv(client.handle, buffer, sizeof(buffer), nullptr), 4);
    EXPECT_EQ(std::string(buffer, 4), "pong");

    platform_socket_close(server.handle);
    server.handle = PLATFORM_NO_SOCKET;
    ASSERT_EQ(platform_socket_wait(client.handle, 0, 5000, &readiness, nullptr), 1);
    EXPECT_EQ(readiness.ready, 1);
    EXPECT_EQ(platform_socket_recv(client.handle, buffer, sizeof(buffer), nullptr), 0);
}

TEST(PlatformSocket, RefusedConnectIsReportedAsRefused) {
    loopback_listener bound(false);
    ASSERT_NE(bound.handle, PLATFORM_NO_SOCKET);
    int32_t connect_code = 0;
    socket_guard client{start_connect(bound.port, &connect_code, true)};
    ASSERT_NE(client.handle, PLATFORM_NO_SOCKET);
    if (connect_code == sock_err_refused)
        return; /* refused at once: the code is already the answer */
    ASSERT_TRUE(connect_code == sock_err_in_progress || connect_code == sock_err_would_block)
        << connect_code;
    platform_socket_readiness readiness;
    /* Windows retries a refused connect for about two seconds. */
    ASSERT_EQ(platform_socket_wait(client.handle, 1, 10000, &readiness, nullptr), 1);
    /* In the exception set on Windows, writable with an error on POSIX. */
    EXPECT_TRUE(readiness.ready || readiness.exceptional);
    EXPECT_EQ(platform_socket_error_code(platform_socket_pending_error(client.handle)),
              sock_err_refused);
}

TEST(PlatformSocket, FailuresKeepTheNativeError) {
    ASSERT_EQ(platform_socket_startup(nullptr), 1);
    char byte = 'x';
    platform_socket_readiness readiness;
    int errors[4] = {0, 0, 0, 0};
    /* A braced list is evaluated in order, each call before the next. */
    const struct {
        const char *call;
        int result;
        const int *os_error;
    } rows[] = {
        {"send", platform_socket_send(PLATFORM_NO_SOCKET, &byte, 1, &errors[0]), &errors[0]},
        {"recv", platform_socket_recv(PLATFORM_NO_SOCKET, &byte, 1, &errors[1]), &errors[1]},
        {"wait", platform_socket_wait(PLATFORM_NO_SOCKET, 0, 0, &readiness, &errors[2]),
         &errors[2]},
        /* 1/0 for success/failure: shifted onto the 0/-1 of the others. */
        {"set_nonblocking", platform_socket_set_nonblocking(PLATFORM_NO_SOCKET, 1, &errors[3]) - 1,
         &errors[3]},
    };
    for (const auto &row : rows) {
        EXPECT_EQ(row.result, -1) << row.call;
        EXPECT_NE(*row.os_error, 0) << row.call;
        EXPECT_EQ(platform_socket_error_code(*row.os_error), sock_err_bad_socket) << row.call;
    }
    int os_error = 0;
    EXPECT_EQ(platform_socket_open(-1, PLATFORM_SOCK_STREAM, 0, &os_error), PLATFORM_NO_SOCKET);
    EXPECT_NE(os_error, 0);
    /* Closing no socket is harmless. */
    platform_socket_close(PLATFORM_NO_SOCKET);
}

/* A client socket connected to listener whose handle lies beyond what an
 * fd_set indexed by handle could hold. PLATFORM_NO_SOCKET with *reason set
 * when this system cannot give such a handle to this test. */
static platform_socket high_handle_client(loopback_listener &listener, std::string *reason) {
    int32_t code = 0;
    platform_socket client = start_connect(listener.port, &code);
    if (client == PLATFORM_NO_SOCKET) {
        *reason = "no socket";
        return client;
    }
#ifdef _WIN32
    /* Winsock handles are kernel handles, mostly far above FD_SETSIZE (64). */
    if (client < platform_socket(FD_SETSIZE)) {
        platform_socket_close(client);
        *reason = "this system gave a handle below FD_SETSIZE";
        return PLATFORM_NO_SOCKET;
    }
    return client;
#else
    struct rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0)
        limit.rlim_cur = limit.rlim_max = 0;
    const rlim_t wanted = rlim_t(FD_SETSIZE) + 16;
    if (limit.rlim_cur < wanted && limit.rlim_max >= wanted) {
        /* An ordinary user may raise the soft limit up to the hard one. */
        limit.rlim_cur = wanted;
        setrlimit(RLIMIT_NOFILE, &limit);
        getrlimit(RLIMIT_NOFILE, &limit);
    }
    if (limit.rlim_cur < wanted) {
        platform_socket_close(client);
        *reason = "the descriptor limit (" + std::to_string(limit.rlim_cur) +
                  ") stays below FD_SETSIZE + 16 and cannot be raised";
        return PLATFORM_NO_SOCKET;
    }
    int high = fcntl(int(client), F_DUPFD_CLOEXEC, FD_SETSIZE + 8);
    platform_socket_close(client);
    if (high < 0) {
        *reason = "no descriptor above FD_SETSIZE could be made";
        return PLATFORM_NO_SOCKET;
    }
    return platform_socket(high);
#endif
}

TEST(PlatformSocket, WaitsOnHandlesBeyondAnFdSetIndex) {
    loopback_listener listener(true);
    ASSERT_NE(listener.handle, PLATFORM_NO_SOCKET);
    std::string reason;
    socket_guard client{high_handle_client(listener, &reason)};
    if (client.handle == PLATFORM_NO_SOCKET)
        GTEST_SKIP() << reason;
    platform_socket_readiness readiness;
    ASSERT_EQ(platform_socket_wait(client.handle, 1, 5000, &readiness, nullptr), 1);
    EXPECT_EQ(readiness.ready, 1);
    socket_guard server{listener.accept_one()};
    ASSERT_NE(server.handle, PLATFORM_NO_SOCKET);
    EXPECT_EQ(platform_socket_wait(client.handle, 0, 20, &readiness, nullptr), 0);
    ASSERT_EQ(platform_socket_send(server.handle, "!", 1, nullptr), 1);
    ASSERT_EQ(platform_socket_wait(client.handle, 0, 5000, &readiness, nullptr), 1);
    EXPECT_EQ(readiness.ready, 1);
    char byte = 0;
    EXPECT_EQ(platform_socket_recv(client.handle, &byte, 1, nullptr), 1);
    EXPECT_EQ(byte, '!');
}

TEST(PlatformSocket, WinsockErrorsMapByMeaning) {
#ifndef _WIN32
    GTEST_SKIP() << "Winsock only; the errno table is checked through the transport in "
                    "tests/net/socket_layer_test.cpp";
#else
    const struct {
        int wsa_error;
        int32_t code;
    } table[] = {
        {0, -2},
        {WSANOTINITIALISED, -10},
        {WSAEBADF, -11},
        {WSAEINVAL, -11},
        {WSAENOTSOCK, -11},
        {WSAEFAULT, -12},
        {WSAEMFILE, -13},
        {WSAENOBUFS, -14},
        {WSAEMSGSIZE, -15},
        {WSAEADDRINUSE, -16},
        {WSAESHUTDOWN, -20},
        {WSAEDISCON, -20},
        {WSAECONNABORTED, -21},
        {WSAECONNRESET, -21},
        {WSAEHOSTDOWN, -22},
        {WSAEHOSTUNREACH, -23},
        {WSAENETDOWN, -24},
        {WSAENETUNREACH, -25},
        {WSAENETRESET, -26},
        {WSAEWOULDBLOCK, -30},
        {WSAEINPROGRESS, -31},
        {WSAEINTR, -32},
        {WSAECONNREFUSED, -40},
        {WSAETIMEDOUT, -41},
        {WSAEALREADY, -42},
        {WSAEISCONN, -43},
        {WSAENOTCONN, -44},
        /* Not in the table: the general failure, which is not transient. */
        {WSAEACCES, -1},
        {WSAEADDRNOTAVAIL, -1},
        {WSAEAFNOSUPPORT, -1},
        /* errno numbers mean nothing to Winsock. */
        {EAGAIN, -1},
    };
    for (const auto &row : table) {
        EXPECT_EQ(platform_socket_error_code(row.wsa_error), row.code)
            << "WSA error " << row.wsa_error;
        WSASetLastError(row.wsa_error);
        EXPECT_EQ(platform_socket_error_code(platform_socket_last_error()), row.code)
            << "WSA error " << row.wsa_error;
    }
#endif
}
