/*
 * qerl_network_socket against real loopback peers: descriptors are
 * close-on-exec, recv passes a peer's close up as 0, send to a vanished
 * peer fails with a code instead of killing the process, close is
 * idempotent, and the mode switches report failure.
 */
#include "net/network_socket.h"

#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/common/test_util.h"
#include "tests/net/loopback_peer.h"

/* A blocking client connected to listener, and the server's end. */
struct connected_pair {
    qerl_network_socket client;
    int server;
    explicit connected_pair(loopback_listener &listener) : server(-1) {
        ipv4_socket_address address = loopback_address();
        address.port = htons(uint16_t(listener.port));
        if (client.create(AF_INET, SOCK_STREAM, 0) &&
            client.connect(&address, sizeof(address)) == 0)
            server = listener.accept_one(2000);
    }
    ~connected_pair() {
        if (server >= 0)
            close(server);
    }
};

TEST(NetworkSocket, CreatesCloseOnExecAndClosesOnce) {
    qerl_network_socket s;
    EXPECT_EQ(s.handle, invalid_socket_handle);
    ASSERT_EQ(s.create(AF_INET, SOCK_STREAM, 0), 1);
    int fd = s.handle;
    EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
    s.close();
    EXPECT_EQ(s.handle, invalid_socket_handle);
    EXPECT_EQ(fcntl(fd, F_GETFD), -1);
    EXPECT_EQ(errno, EBADF);
    /* A descriptor opened now may reuse the number; a second close must
     * leave it alone. */
    int reused = dup(0);
    s.close();
    EXPECT_NE(fcntl(reused, F_GETFD), -1);
    close(reused);
}

TEST(NetworkSocket, CreateFailureIsZero) {
    qerl_network_socket s;
    EXPECT_EQ(s.create(-1, SOCK_STREAM, 0), 0);
    EXPECT_EQ(s.handle, invalid_socket_handle);
}

TEST(NetworkSocket, MovesBytesAndReportsPeerCloseAsZero) {
    loopback_listener listener(4);
    ASSERT_GE(listener.fd, 0);
    connected_pair pair(listener);
    ASSERT_GE(pair.server, 0);

    EXPECT_EQ(pair.client.send("ping", 4), 4);
    EXPECT_EQ(read_some(pair.server, 4, 2000), "ping");
    ASSERT_EQ(write(pair.server, "pong", 4), 4);
    char buffer[16];
    EXPECT_EQ(pair.client.recv(buffer, sizeof(buffer)), 4);
    EXPECT_EQ(std::string(buffer, 4), "pong");

    close(pair.server);
    pair.server = -1;
    EXPECT_EQ(pair.client.recv(buffer, sizeof(buffer)), 0);
}

TEST(NetworkSocket, NonblockingRecvWithNothingIsWouldBlock) {
    loopback_listener listener(4);
    connected_pair pair(listener);
    ASSERT_GE(pair.server, 0);
    ASSERT_EQ(pair.client.set_nonblocking(), 1);
    EXPECT_TRUE(fcntl(pair.client.handle, F_GETFL) & O_NONBLOCK);
    char buffer[8];
    EXPECT_EQ(pair.client.recv(buffer, sizeof(buffer)), -30);
    ASSERT_EQ(pair.client.set_blocking(), 1);
    EXPECT_FALSE(fcntl(pair.client.handle, F_GETFL) & O_NONBLOCK);
}

TEST(NetworkSocket, SendToResetPeerIsACodeNotSigpipe) {
    loopback_listener listener(4);
    connected_pair pair(listener);
    ASSERT_GE(pair.server, 0);
    close_with_reset(pair.server);
    pair.server = -1;
    /* The first send may still be accepted before the reset is seen; a
     * later one must fail. Were SIGPIPE raised the test process would die. */
    int32_t result = 0;
    for (int i = 0; i < 50 && result >= 0; ++i) {
        result = pair.client.send("x", 1);
        if (result >= 0)
            usleep(10 * 1000);
    }
    EXPECT_TRUE(result == -20 || result == -21) << result;
}

TEST(NetworkSocket, ModeSwitchFailureIsReported) {
    qerl_network_socket s;
    captured_stdout out;
    EXPECT_EQ(s.set_nonblocking(), 0);
    EXPECT_EQ(s.set_blocking(), 0);
    EXPECT_EQ(out.text(),
              "Error in qerl_network_socket::set_nonblocking(), setting nonblocking mode failed.\n"
              "Error in qerl_network_socket::set_blocking(), setting blocking mode failed.\n");
}

TEST(NetworkSocket, ConnectToUnlistenedPortIsRefused) {
    loopback_listener bound(-1); /* bound, never listening: the port refuses */
    ASSERT_GE(bound.fd, 0);
    qerl_network_socket s;
    ASSERT_EQ(s.create(AF_INET, SOCK_STREAM, 0), 1);
    ipv4_socket_address address = loopback_address();
    address.port = htons(uint16_t(bound.port));
    EXPECT_EQ(s.connect(&address, sizeof(address)), -40);
}
