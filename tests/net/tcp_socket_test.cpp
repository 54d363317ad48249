/*
 * qerl_tcp_socket without TLS, against peers the tests run on 127.0.0.1:
 * every state transition, the error fields each failure leaves, reuse after
 * close, and no SIGPIPE when the peer has gone.
 */
#include "net/tcp_socket.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/common/test_util.h"
#include "tests/net/loopback_peer.h"

namespace {

// The port stays zero in this shared record. Each connect call gets its port as a separate
// argument, and the connection keeps the combined address in its own field.
const ipv4_socket_address loopback = loopback_address();

/* A connection made with blocking_connect and the server's end of it. */
struct plain_link {
    // The backlog lets the kernel finish a handshake before anyone accepts it. That is why open()
    // can connect first and accept afterwards on a single thread.
    loopback_listener listener{8};
    qerl_tcp_socket connection;
    int server = -1;
    // False when the listener could not be set up, the connect did not finish, or no connection
    // arrived to accept. Tests must assert the result before using server or connection.
    bool open() {
        if (listener.fd < 0 || connection.blocking_connect(&loopback, listener.port, 5000) != 1)
            return false;
        server = listener.accept_one(5000);
        return server >= 0;
    }
    // A test that closes server itself must set it to -1, or the number would be closed a second
    // time here. The connection is closed explicitly because its destructor reports a socket that
    // is still open.
    ~plain_link() {
        if (server >= 0)
            close(server);
        connection.close();
    }
};

} // namespace

TEST(TcpSocket, ConstructedUnconnected) {
    qerl_tcp_socket c;
    EXPECT_EQ(c.state, qerl_tcp_socket::unconnected);
    EXPECT_EQ(c.socket.handle, invalid_socket_handle);
    EXPECT_EQ(c.ssl, nullptr);
    // TLS is off until enable_ssl() is called, so a fresh object makes plain connections.
    EXPECT_EQ(c.ssl_enabled, 0);
    EXPECT_EQ(c.read_error, 0);
    EXPECT_EQ(c.write_error, 0);
}

TEST(TcpSocket, BlockingConnectExchangesDataWithoutTls) {
    plain_link link;
    ASSERT_TRUE(link.open());
    qerl_tcp_socket &c = link.connection;
    EXPECT_EQ(c.state, qerl_tcp_socket::connected);
    EXPECT_EQ(c.get_state(), qerl_tcp_socket::connected);
    /* A connect still in progress leaves its transient code; one that
     * finished at once leaves 0. */
    EXPECT_TRUE(c.write_error == -31 || c.write_error == 0) << c.write_error;
    EXPECT_EQ(c.ssl, nullptr);
    EXPECT_EQ(c.address.family, 2);
    // The stored port is in network order, while the connect call took it in host order.
    EXPECT_EQ(ntohs(c.address.port), link.listener.port);
    EXPECT_TRUE(fcntl(c.socket.handle, F_GETFD) & FD_CLOEXEC);
    // The descriptor stays non-blocking even after blocking_connect. The blocking calls get their
    // waiting from the time limit they are given, not from the descriptor's mode.
    EXPECT_TRUE(fcntl(c.socket.handle, F_GETFL) & O_NONBLOCK);

    EXPECT_EQ(c.blocking_write("GET / HTTP/1.1\r\n", 16, 5000), 16);
    EXPECT_EQ(read_some(link.server, 16, 2000), "GET / HTTP/1.1\r\n");

    ASSERT_EQ(write(link.server, "HTTP/1.1 200 OK\r\n", 17), 17);
    char buffer[64];
    // The read returns as soon as some data is there. It gives back 17 bytes and does not wait for
    // the 64-byte buffer to fill.
    int32_t got = c.blocking_read(buffer, sizeof(buffer), 5000);
    ASSERT_EQ(got, 17);
    EXPECT_EQ(std::string(buffer, size_t(got)), "HTTP/1.1 200 OK\r\n");
}

TEST(TcpSocket, BlockingReadWaitsForLateData) {
    plain_link link;
    ASSERT_TRUE(link.open());
    // The child inherits the server descriptor and writes after 300 ms, while the parent is
    // already waiting in the read. It leaves through _exit so that no destructors or remaining
    // tests run in the copy.
    pid_t child = fork();
    if (child == 0) {
        usleep(300 * 1000);
        _exit(write(link.server, "late", 4) == 4 ? 0 : 1);
    }
    char buffer[8];
    int32_t got = 0;
    /* A read that did not wait would return 0 here. */
    got = link.connection.blocking_read(buffer, sizeof(buffer), 5000);
    // The child is collected before the assertion, because a failed ASSERT returns from the test
    // at once.
    waitpid(child, nullptr, 0);
    ASSERT_EQ(got, 4);
    EXPECT_EQ(std::string(buffer, 4), "late");
}

TEST(TcpSocket, SilentPeerReadTimesOutAndLeavesTheConnection) {
    plain_link link;
    ASSERT_TRUE(link.open());
    qerl_tcp_socket &c = link.connection;
    c.read_error = 0;
    int fd = c.socket.handle;
    char buffer[8];
    // A time-out gives 0, the same answer as a non-blocking read that finds nothing. It does not
    // mean the peer has closed: that is reported as -1, and the socket is then given up.
    EXPECT_EQ(c.blocking_read(buffer, sizeof(buffer), 300), 0);
    EXPECT_EQ(c.nonblocking_read(buffer, sizeof(buffer)), 0);
    EXPECT_EQ(c.state, qerl_tcp_socket::connected);
    EXPECT_EQ(c.socket.handle, fd);
    EXPECT_EQ(c.read_error, -30) << "only the non-blocking read saw would-block";
    /* Still usable afterwards. */
    ASSERT_EQ(write(link.server, "z", 1), 1);
    EXPECT_EQ(c.blocking_read(buffer, sizeof(buffer), 5000), 1);
}

TEST(TcpSocket, PeerCloseReadsMinusOneWithReadErrorZero) {
    plain_link link;
    ASSERT_TRUE(link.open());
    qerl_tcp_socket &c = link.connection;
    ASSERT_EQ(write(link.server, "tail", 4), 4);
    close(link.server);
    link.server = -1;
    char buffer[8];
    // Bytes that arrived before the close are delivered first. The close only shows on the
    // following read.
    EXPECT_EQ(c.blocking_read(buffer, sizeof(buffer), 5000), 4) << "data before the close";
    // The odd value proves that the read itself stores 0. A return of -1 with read_error 0 is an
    // orderly close, while -1 with a negative code is a failure.
    c.read_error = -99;
    EXPECT_EQ(c.blocking_read(buffer, sizeof(buffer), 5000), -1);
    EXPECT_EQ(c.read_error, 0);
    EXPECT_EQ(c.state, qerl_tcp_socket::unconnected);
    EXPECT_EQ(c.socket.handle, invalid_socket_handle);
}

TEST(TcpSocket, ResetPeerFailsReadsAndWritesWithoutSigpipe) {
    {
        plain_link link;
        ASSERT_TRUE(link.open());
        close_with_reset(link.server);
        link.server = -1;
        char buffer[8];
        EXPECT_EQ(link.connection.blocking_read(buffer, sizeof(buffer), 5000), -1);
        // A reset also returns -1, but with -21 in read_error, which sets it apart from an orderly
        // close.
        EXPECT_EQ(link.connection.read_error, -21);
        EXPECT_EQ(link.connection.state, qerl_tcp_socket::unconnected);
    }
    {
        // A new link is needed because the failed read above has already closed the first one.
        plain_link link;
        ASSERT_TRUE(link.open());
        close_with_reset(link.server);
        link.server = -1;
        int32_t result = 0;
        // Writes may still succeed until the reset has been noticed, so up to 50 are tried, 10 ms
        // apart, for about half a second in total.
        for (int i = 0; i < 50 && result >= 0; ++i) {
            result = link.connection.blocking_write("x", 1, 5000);
            if (result >= 0)
                usleep(10 * 1000);
        }
        // The return value is just -1 and the reason is in write_error. This differs from the raw
        // socket's send, which returns the code itself. Either code is accepted because the system
        // may report a broken pipe or a reset.
        EXPECT_EQ(result, -1);
        EXPECT_TRUE(link.connection.write_error == -20 || link.connection.write_error == -21)
            << link.connection.write_error;
        EXPECT_EQ(link.connection.state, qerl_tcp_socket::unconnected);
    }
}

TEST(TcpSocket, RefusedPortFailsTheConnect) {
    // Keeping the port bound also stops another process from taking it and starting to listen
    // there during the test.
    loopback_listener bound(-1); /* bound but not listening: connects are refused */
    ASSERT_GE(bound.fd, 0);
    qerl_tcp_socket c;
    EXPECT_EQ(c.blocking_connect(&loopback, bound.port, 5000), -1);
    // A refused connect is reported here as -21, whereas connect on the raw socket returns -40 for
    // the same event. Callers of this class cannot tell refusal from a reset by the code.
    EXPECT_EQ(c.write_error, -21);
    EXPECT_EQ(c.state, qerl_tcp_socket::unconnected);
    EXPECT_EQ(c.socket.handle, invalid_socket_handle);

    /* The same outcome through polling. */
    int32_t result = c.start_nonblocking_connect(&loopback, bound.port);
    for (int i = 0; i < 500 && result == 0; ++i) {
        usleep(2000);
        result = c.poll_connect();
    }
    EXPECT_EQ(result, -1);
    EXPECT_EQ(c.write_error, -21);
    EXPECT_EQ(c.state, qerl_tcp_socket::unconnected);
    EXPECT_EQ(c.socket.handle, invalid_socket_handle);
}

TEST(TcpSocket, UnansweredConnectTimesOut) {
    /* A backlog of 0 takes one connection; later handshakes go unanswered. */
    loopback_listener full(0);
    ASSERT_GE(full.fd, 0);
    // This connection is never accepted and so keeps the only place in the queue occupied. It has
    // to stay open until the second connect has timed out.
    qerl_tcp_socket filler;
    ASSERT_EQ(filler.blocking_connect(&loopback, full.port, 5000), 1);

    qerl_tcp_socket c;
    EXPECT_EQ(c.blocking_connect(&loopback, full.port, 300), -1);
    // -41 is the time-out code. The half-made socket is closed as well, so nothing is left to
    // clean up in c.
    EXPECT_EQ(c.write_error, -41);
    EXPECT_EQ(c.state, qerl_tcp_socket::unconnected);
    EXPECT_EQ(c.socket.handle, invalid_socket_handle);
    filler.close();
}

TEST(TcpSocket, NonblockingConnectAdvancesThroughGetState) {
    loopback_listener listener(8);
    qerl_tcp_socket c;
    int32_t started = c.start_nonblocking_connect(&loopback, listener.port);
    // 0 means the connect is under way and 1 that it finished at once. Both are possible on the
    // loopback, so the checks for the connecting state run only in the first case.
    ASSERT_GE(started, 0);
    if (started == 0) {
        EXPECT_EQ(c.state, qerl_tcp_socket::connecting);
        EXPECT_TRUE(is_transient_socket_error(c.write_error));
        /* While connecting: a second connect is refused as in progress. */
        EXPECT_EQ(c.start_nonblocking_connect(&loopback, listener.port), -1);
        EXPECT_EQ(c.write_error, -31);
        EXPECT_EQ(c.state, qerl_tcp_socket::connecting);
    }
    // get_state() does more than return the field: while connecting, it moves the attempt forward.
    // Calling it repeatedly is enough to reach connected without poll_connect().
    int32_t state = c.get_state();
    for (int i = 0; i < 500 && state == qerl_tcp_socket::connecting; ++i) {
        usleep(2000);
        state = c.get_state();
    }
    EXPECT_EQ(state, qerl_tcp_socket::connected);

    // Once connected, starting or polling a connect fails with -43, already connected, and the
    // working connection is kept.
    EXPECT_EQ(c.start_nonblocking_connect(&loopback, listener.port), -1);
    EXPECT_EQ(c.write_error, -43);
    EXPECT_EQ(c.poll_connect(), -1);
    EXPECT_EQ(c.write_error, -43);
    EXPECT_EQ(c.state, qerl_tcp_socket::connected);
    c.close();
}

TEST(TcpSocket, CallsInTheWrongStateFailWithNotConnected) {
    qerl_tcp_socket c;
    char buffer[4];
    EXPECT_EQ(c.poll_connect(), -1);
    EXPECT_EQ(c.write_error, -44);
    // The field is cleared between calls so that each one has to store -44 itself and cannot pass
    // on the value left by the call before.
    c.write_error = 0;
    EXPECT_EQ(c.nonblocking_write("a", 1), -1);
    EXPECT_EQ(c.write_error, -44);
    c.write_error = 0;
    EXPECT_EQ(c.blocking_write("a", 1, 10), -1);
    EXPECT_EQ(c.write_error, -44);
    EXPECT_EQ(c.nonblocking_read(buffer, 4), -1);
    EXPECT_EQ(c.read_error, -44);
    c.read_error = 0;
    EXPECT_EQ(c.blocking_read(buffer, 4, 10), -1);
    EXPECT_EQ(c.read_error, -44);
    EXPECT_EQ(c.get_state(), qerl_tcp_socket::unconnected);
    // A null address is refused before the state changes, so the object can still be used for a
    // proper connect.
    EXPECT_EQ(c.start_nonblocking_connect(nullptr, 80), -1);
    EXPECT_EQ(c.state, qerl_tcp_socket::unconnected);
}

TEST(TcpSocket, EmptyReadsAndWritesTouchNothing) {
    plain_link link;
    ASSERT_TRUE(link.open());
    qerl_tcp_socket &c = link.connection;
    // 7 is not a code these calls store, so finding it afterwards shows that neither field was
    // written. Zero length, negative length and a null buffer all count as nothing to do and
    // return 0.
    c.read_error = 7;
    c.write_error = 7;
    char buffer[4];
    EXPECT_EQ(c.nonblocking_read(buffer, 0), 0);
    EXPECT_EQ(c.blocking_read(buffer, -1, 10), 0);
    EXPECT_EQ(c.nonblocking_read(nullptr, 4), 0);
    EXPECT_EQ(c.nonblocking_write("x", 0), 0);
    EXPECT_EQ(c.blocking_write(nullptr, 4, 10), 0);
    EXPECT_EQ(c.read_error, 7);
    EXPECT_EQ(c.write_error, 7);
    EXPECT_EQ(c.state, qerl_tcp_socket::connected);
    EXPECT_EQ(read_some(link.server, 1, 100), "") << "nothing was sent";
}

TEST(TcpSocket, CloseThenReconnectWithAFreshSocket) {
    plain_link link;
    ASSERT_TRUE(link.open());
    qerl_tcp_socket &c = link.connection;
    c.close();
    EXPECT_EQ(c.state, qerl_tcp_socket::unconnected);
    EXPECT_EQ(c.socket.handle, invalid_socket_handle);
    EXPECT_EQ(read_some(link.server, 1, 2000), "") << "the server sees the close";

    ASSERT_EQ(c.blocking_connect(&loopback, link.listener.port, 5000), 1);
    // link.server still holds the end of the first connection, so the new end is kept in its own
    // variable and closed by the test. The new connection is closed by the link's destructor.
    int second = link.listener.accept_one(5000);
    ASSERT_GE(second, 0);
    EXPECT_EQ(c.blocking_write("again", 5, 5000), 5);
    EXPECT_EQ(read_some(second, 5, 2000), "again");
    close(second);
}

TEST(TcpSocket, SslSwitchesActOnlyWhileUnconnected) {
    qerl_tcp_socket c;
    {
        captured_stdout out;
        EXPECT_EQ(c.enable_ssl(), 1);
        EXPECT_EQ(out.text(), "");
    }
    {
        captured_stdout out;
        // Enabling twice is harmless: the call still returns 1 and only prints a message.
        EXPECT_EQ(c.enable_ssl(), 1);
        EXPECT_EQ(out.text(), "Error in qerl_server_socket_writeable::make_ssl_capable(), socket "
                              "already SSL enabled.\n");
    }
    EXPECT_EQ(c.ssl_enabled, 1);
    // Only the state field is changed and no socket exists, so the refusal shown below depends on
    // the state alone. It is set back before disable_ssl() is expected to work.
    c.state = qerl_tcp_socket::connected; /* as if connected */
    {
        captured_stdout out;
        EXPECT_EQ(c.enable_ssl(), 0);
        EXPECT_EQ(c.disable_ssl(), 0);
        EXPECT_EQ(out.text(),
                  "Error in qerl_tcp_socket::enable_ssl(), socket not in unconnected state.\n"
                  "Error in qerl_tcp_socket::disable_ssl(), socket not in unconnected state.\n");
    }
    EXPECT_EQ(c.ssl_enabled, 1);
    c.state = qerl_tcp_socket::unconnected;
    EXPECT_EQ(c.disable_ssl(), 1);
    EXPECT_EQ(c.ssl_enabled, 0);
}

TEST(TcpSocket, DestroyingAnOpenConnectionReportsAndClosesIt) {
    loopback_listener listener(8);
    int fd = -1;
    std::string printed;
    check_socket_stack_startup(); /* its one-time trace is not under test here */
    {
        captured_stdout out;
        {
            qerl_tcp_socket c;
            ASSERT_EQ(c.blocking_connect(&loopback, listener.port, 5000), 1);
            // The number is copied out because c no longer exists when the descriptor is checked.
            fd = c.socket.handle;
        }
        // The inner scope has just run the destructor while output was still being captured, so
        // its message is in this text.
        printed = out.text();
    }
    EXPECT_EQ(printed, "Error in ~qerl_tcp_socket(), socket not closed.\n");
    EXPECT_EQ(fcntl(fd, F_GETFD), -1) << "descriptor closed";
}

TEST(TcpSocket, ConnectOnAStaleSocketClosesItFirst) {
    loopback_listener listener(8);
    qerl_tcp_socket c;
    // Creating the socket directly leaves an open handle while the state is still unconnected, a
    // combination the normal connect path does not leave behind.
    ASSERT_EQ(c.socket.create(AF_INET, SOCK_STREAM, 0), 1); /* left over, unconnected */
    captured_stdout out; /* the socket's construction already made the start-up trace */
    int32_t result = c.blocking_connect(&loopback, listener.port, 5000);
    EXPECT_EQ(out.text(), "Error in qerl_tcp_socket::start_nonblocking_connect(), socket not "
                          "closed.\n");
    // The leftover socket is reported and closed, but the connect carries on with a new one and
    // succeeds.
    EXPECT_EQ(result, 1);
    c.close();
}

TEST(TcpSocket, TlsStepsOutOfTurnFail) {
    qerl_tcp_socket c;
    c.enable_ssl();
    {
        captured_stdout out;
        // TLS is enabled but no connect was started, so the step is refused. It stores -21 and
        // leaves the state at unconnected.
        EXPECT_EQ(c.ssl_try_connect(0), -1);
        EXPECT_EQ(out.text(),
                  "Error in qerl_tcp_socket::ssl_try_connect(), socket not in connecting state.\n");
        EXPECT_EQ(c.write_error, -21);
        EXPECT_EQ(c.state, qerl_tcp_socket::unconnected);
    }
    {
        c.write_error = 0;
        captured_stdout out;
        // A retry needs the context made by an earlier step. There is none here, so it fails with
        // -21 as well.
        EXPECT_EQ(c.ssl_retry_connect(), -1);
        EXPECT_EQ(out.text(), "Error in qerl_tcp_socket::ssl_retry_connect(), NULL ssl context?\n");
        EXPECT_EQ(c.write_error, -21);
    }
    /* Without TLS the step simply completes the connection. */
    qerl_tcp_socket plain;
    // With TLS off, the connecting state is not required: the object goes straight from
    // unconnected to connected, although it has no socket, and no context is made.
    EXPECT_EQ(plain.ssl_try_connect(0), 1);
    EXPECT_EQ(plain.state, qerl_tcp_socket::connected);
    EXPECT_EQ(plain.ssl, nullptr);
    plain.close();
}

/* The wait on several connections: it ends at the first with something to
 * read (bytes or a close), names that one, and times out when none has. */
TEST(TcpSocket, WaitOnSeveralEndsAtTheOneWithSomethingToRead) {
    plain_link links[3];
    for (plain_link &l : links)
        ASSERT_TRUE(l.open());
    qerl_tcp_socket *all[3] = {&links[0].connection, &links[1].connection, &links[2].connection};
    // The wait answers with an index into the array, so its other outcomes are negative: -1 when
    // the time ran out and -2 when the list is empty.
    EXPECT_EQ(qerl_tcp_socket::wait_readable_any(all, 3, 50), -1);
    EXPECT_EQ(qerl_tcp_socket::wait_readable_any(all, 0, 50), -2);
    ASSERT_EQ(write(links[2].server, "x", 1), 1);
    EXPECT_EQ(qerl_tcp_socket::wait_readable_any(all, 3, 5000), 2);
    // The byte on the third connection is still unread, since waiting does not consume it. With a
    // count of 2 that connection is left out, so the wait times out.
    EXPECT_EQ(qerl_tcp_socket::wait_readable_any(all, 2, 50), -1);
    close(links[1].server);
    links[1].server = -1;
    // A close by the peer counts as something to read. The wait ends with index 1, and a read on
    // that connection would then report the close.
    EXPECT_EQ(qerl_tcp_socket::wait_readable_any(all, 2, 5000), 1);
}
