/*
 * qerl_tcp_socket with TLS against openssl s_server on 127.0.0.1, with a
 * certificate authority made at test time and trusted through the chain
 * file setting of the TLS context. A server the client cannot verify, or
 * one whose certificate names another host, fails the handshake.
 */
#include "net/tcp_socket.h"

#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "net/tls_context.h"
#include "support/diag.h"
#include "tests/common/test_util.h"
#include "tests/net/loopback_peer.h"

namespace {

const ipv4_socket_address loopback = loopback_address();

class TcpSocketTls : public ::testing::Test {
  protected:
    static temp_dir *dir;
    static test_certificates certs;
    static bool certs_ok;

    static void SetUpTestSuite() {
        dir = new temp_dir();
        certs_ok = make_test_certificates(dir->path, &certs);
    }
    static void TearDownTestSuite() {
        delete dir;
        dir = nullptr;
    }
    void SetUp() override {
        ASSERT_TRUE(certs_ok) << "openssl could not make the test certificates";
        ASSERT_LT(certs.ca.size(), size_t(TLS_FILE_SETTING_SIZE));
        strcpy(ssl_certificate_chain_file, certs.ca.c_str());
        ASSERT_EQ(init_ssl(), 1);
    }
    void TearDown() override { ssl_certificate_chain_file[0] = '\0'; }

    /* Reads until the connection ends; returns everything read. */
    static std::string read_to_end(qerl_tcp_socket &c) {
        std::string all;
        char buffer[4096];
        for (int i = 0; i < 100; ++i) {
            int32_t got = c.blocking_read(buffer, sizeof(buffer), 5000);
            if (got < 0)
                break;
            all.append(buffer, size_t(got));
        }
        return all;
    }
};

temp_dir *TcpSocketTls::dir = nullptr;
test_certificates TcpSocketTls::certs;
bool TcpSocketTls::certs_ok = false;

const char REQUEST[] = "GET / HTTP/1.0\r\n\r\n";

} // namespace

TEST_F(TcpSocketTls, VerifiedServerForTheRightNameConnectsAndExchanges) {
    tls_test_server server;
    ASSERT_TRUE(server.start(certs.good_cert, certs.good_key));
    /* By host name, by address literal, and with only the chain checked. */
    for (const char *name : {"localhost", "127.0.0.1", static_cast<const char *>(nullptr)}) {
        SCOPED_TRACE(name ? name : "(no name)");
        qerl_tcp_socket c;
        ASSERT_EQ(c.enable_ssl(), 1);
        ASSERT_EQ(c.set_ssl_host_name(name), 1);
        ASSERT_EQ(c.blocking_connect(&loopback, server.port, 5000), 1);
        EXPECT_EQ(c.state, qerl_tcp_socket::connected);
        ASSERT_NE(c.ssl, nullptr);
        EXPECT_TRUE(fcntl(c.socket.handle, F_GETFL) & O_NONBLOCK);

        int32_t length = int32_t(strlen(REQUEST));
        int32_t sent = 0;
        for (int i = 0; i < 20 && sent == 0; ++i)
            sent = c.blocking_write(REQUEST, length, 5000);
        ASSERT_EQ(sent, length);
        std::string reply = read_to_end(c);
        EXPECT_EQ(reply.rfind("HTTP/1.0 200 ok", 0), 0u) << reply.substr(0, 80);
        /* s_server ends its answer by closing: a clean close. */
        EXPECT_EQ(c.read_error, 0);
        EXPECT_EQ(c.state, qerl_tcp_socket::unconnected);
        EXPECT_EQ(c.socket.handle, invalid_socket_handle);
        EXPECT_NE(c.ssl, nullptr) << "the TLS object stays until disabled or reused";
        EXPECT_EQ(c.disable_ssl(), 1);
        EXPECT_EQ(c.ssl, nullptr);
    }
}

TEST_F(TcpSocketTls, UnverifiableServerFailsTheHandshake) {
    const struct {
        const char *what;
        std::string cert, key;
        const char *name;
    } table[] = {
        {"self-signed", certs.self_cert, certs.self_key, "localhost"},
        {"unknown authority", certs.stranger_cert, certs.stranger_key, "localhost"},
        {"certificate for another name", certs.other_name_cert, certs.other_name_key, "localhost"},
        {"another address", certs.good_cert, certs.good_key, "127.0.0.2"},
    };
    for (const auto &row : table) {
        SCOPED_TRACE(row.what);
        tls_test_server server;
        ASSERT_TRUE(server.start(row.cert, row.key));
        qerl_tcp_socket c;
        c.enable_ssl();
        c.set_ssl_host_name(row.name);
        captured_stdout out;
        EXPECT_EQ(c.blocking_connect(&loopback, server.port, 5000), -1);
        std::string printed = out.text();
        EXPECT_EQ(c.write_error, -21);
        EXPECT_EQ(c.state, qerl_tcp_socket::ssl_connecting);
        EXPECT_NE(c.socket.handle, invalid_socket_handle) << "left open for the owner to close";
        EXPECT_NE(printed.find("SSL connect failed in qerl_tcp_socket::ssl_retry_connect().\n"),
                  std::string::npos)
            << printed;
        EXPECT_NE(printed.find("certificate verify failed"), std::string::npos) << printed;
        /* Still failed when polled again, until closed. */
        EXPECT_EQ(c.get_state(), qerl_tcp_socket::ssl_connecting);
        c.close();
        EXPECT_EQ(c.state, qerl_tcp_socket::unconnected);
    }
}

/* Each refused server is named by its reason at the level of a failed
 * connect (shown without -v). */
TEST_F(TcpSocketTls, RefusedServersAreReportedWithTheirReason) {
    const struct {
        const char *what;
        std::string cert, key;
        const char *name;
        std::vector<std::string> server_options;
        const char *reason;
    } table[] = {
        {"expired",
         certs.expired_cert,
         certs.expired_key,
         "localhost",
         {},
         "the server's certificate was refused: certificate has expired."},
        {"another host",
         certs.other_name_cert,
         certs.other_name_key,
         "localhost",
         {},
         "the server's certificate was refused: hostname mismatch."},
        {"unknown issuer",
         certs.stranger_cert,
         certs.stranger_key,
         "localhost",
         {},
         "the server's certificate was refused: unable to get local issuer certificate."},
        {"TLS 1.1 only",
         certs.good_cert,
         certs.good_key,
         "localhost",
         {"-tls1_1", "-cipher", "DEFAULT@SECLEVEL=0"},
         "TLS handshake failed: "},
    };
    for (const auto &row : table) {
        SCOPED_TRACE(row.what);
        tls_test_server server;
        ASSERT_TRUE(server.start(row.cert, row.key, row.server_options));
        qerl_tcp_socket c;
        c.enable_ssl();
        c.set_ssl_host_name(row.name);
        diag_set_mask(DIAG_ERROR | DIAG_TRACE); /* as a launcher without -v */
        captured_stdout out;
        EXPECT_EQ(c.blocking_connect(&loopback, server.port, 5000), -1);
        std::string printed = out.text();
        diag_set_mask(0);
        EXPECT_NE(printed.find(std::string("Error in qerl_tcp_socket::ssl_retry_connect(), ") +
                               row.reason),
                  std::string::npos)
            << printed;
        c.close();
    }
}

/* The second connection to the same name resumes the first one's session
 * (a TLS 1.3 ticket, stored as it arrives after the handshake); a new
 * context starts without sessions. */
TEST_F(TcpSocketTls, SessionsAreResumedForTheSameNameWithinAContext) {
    tls_test_server server;
    ASSERT_TRUE(server.start(certs.good_cert, certs.good_key));
    int32_t length = int32_t(strlen(REQUEST));
    for (int round = 0; round < 4; ++round) {
        SCOPED_TRACE(round);
        if (round == 3) {
            ASSERT_EQ(init_ssl(), 1);
        }
        qerl_tcp_socket c;
        c.enable_ssl();
        c.set_ssl_host_name(round == 2 ? "127.0.0.1" : "localhost");
        ASSERT_EQ(c.blocking_connect(&loopback, server.port, 5000), 1);
        /* First use of each name and of the new context: a full handshake. */
        EXPECT_EQ(c.session_resumed(), round == 1) << round;
        ASSERT_EQ(c.blocking_write(REQUEST, length, 5000), length);
        EXPECT_EQ(read_to_end(c).rfind("HTTP/1.0 200 ok", 0), 0u);
        c.close();
    }
}

TEST_F(TcpSocketTls, WithoutTheTestAuthorityNothingIsTrusted) {
    tls_test_server server;
    ASSERT_TRUE(server.start(certs.good_cert, certs.good_key));
    ssl_certificate_chain_file[0] = '\0';
    ASSERT_EQ(init_ssl(), 1);
    qerl_tcp_socket c;
    c.enable_ssl();
    c.set_ssl_host_name("localhost");
    captured_stdout out;
    EXPECT_EQ(c.blocking_connect(&loopback, server.port, 5000), -1);
    EXPECT_EQ(c.write_error, -21);
    EXPECT_EQ(c.state, qerl_tcp_socket::ssl_connecting);
    c.close();
}

TEST_F(TcpSocketTls, NonblockingHandshakePassesThroughSslConnecting) {
    tls_test_server server;
    ASSERT_TRUE(server.start(certs.good_cert, certs.good_key));
    /* Hold the server still so the handshake cannot finish before the
     * connection has been seen waiting in ssl_connecting. */
    ASSERT_EQ(kill(server.pid, SIGSTOP), 0);
    qerl_tcp_socket c;
    c.enable_ssl();
    c.set_ssl_host_name("localhost");
    int32_t result = c.start_nonblocking_connect(&loopback, server.port);
    for (int i = 0; i < 2000 && result == 0 && c.state == qerl_tcp_socket::connecting; ++i) {
        usleep(2000);
        result = c.poll_connect();
    }
    EXPECT_EQ(result, 0);
    EXPECT_EQ(c.state, qerl_tcp_socket::ssl_connecting);
    EXPECT_EQ(c.get_state(), qerl_tcp_socket::ssl_connecting) << "get_state does not advance it";
    EXPECT_EQ(c.start_nonblocking_connect(&loopback, server.port), -1);
    EXPECT_EQ(c.write_error, -31);

    ASSERT_EQ(kill(server.pid, SIGCONT), 0);
    for (int i = 0; i < 2000 && result == 0; ++i) {
        usleep(2000);
        result = c.poll_connect();
    }
    EXPECT_EQ(result, 1);
    EXPECT_EQ(c.state, qerl_tcp_socket::connected);
    EXPECT_EQ(c.start_nonblocking_connect(&loopback, server.port), -1);
    EXPECT_EQ(c.write_error, -43);
    c.close();
}

TEST_F(TcpSocketTls, PeerGoneWithoutCloseNoticeIsNoCleanCloseAndWritesFailQuietly) {
    tls_test_server server;
    ASSERT_TRUE(server.start(certs.good_cert, certs.good_key));
    qerl_tcp_socket reader, writer;
    for (qerl_tcp_socket *c : {&reader, &writer}) {
        c->enable_ssl();
        c->set_ssl_host_name("localhost");
    }
    ASSERT_EQ(reader.blocking_connect(&loopback, server.port, 5000), 1);
    /* Killed with the client's last handshake bytes unread, the server's
     * kernel would answer with a reset instead of an orderly close. Its
     * session tickets show it has read them. */
    char buffer[64];
    int32_t got = 0;
    for (int i = 0; i < 100 && got == 0 && !SSL_SESSION_is_resumable(SSL_get0_session(reader.ssl));
         ++i)
        got = reader.blocking_read(buffer, sizeof(buffer), 100);
    ASSERT_EQ(got, 0);
    ASSERT_TRUE(SSL_SESSION_is_resumable(SSL_get0_session(reader.ssl)));
    server.kill_now();

    for (int i = 0; i < 10 && got >= 0; ++i)
        got = reader.blocking_read(buffer, sizeof(buffer), 5000);
    EXPECT_EQ(got, -1);
    /* Without a close notice the end of the stream proves nothing. */
    EXPECT_EQ(reader.read_error, sock_err_connection_lost);
    EXPECT_EQ(reader.state, qerl_tcp_socket::unconnected);

    /* A new server; the writer connects, the server dies, writes must fail
     * with a code (SIGPIPE would end this process). */
    ASSERT_TRUE(server.start(certs.good_cert, certs.good_key));
    ASSERT_EQ(writer.blocking_connect(&loopback, server.port, 5000), 1);
    server.kill_now();
    captured_stdout out;
    int32_t result = 0;
    for (int i = 0; i < 50 && result >= 0; ++i) {
        result = writer.blocking_write("hello", 5, 5000);
        if (result >= 0)
            usleep(10 * 1000);
    }
    std::string printed = out.text();
    EXPECT_EQ(result, -1);
    EXPECT_EQ(writer.write_error, -21);
    EXPECT_EQ(writer.state, qerl_tcp_socket::unconnected);
    EXPECT_NE(printed.find("Unexpected ssl close in qerl_tcp_socket::nonblocking_write().\n"),
              std::string::npos)
        << printed;
}

TEST_F(TcpSocketTls, PeerClosingDuringTheHandshakeFailsIt) {
    loopback_listener listener(8);
    ASSERT_GE(listener.fd, 0);
    pid_t child = fork();
    if (child == 0) {
        int fd = listener.accept_one(5000);
        _exit(fd >= 0 && close(fd) == 0 ? 0 : 1);
    }
    qerl_tcp_socket c;
    c.enable_ssl();
    captured_stdout out;
    EXPECT_EQ(c.blocking_connect(&loopback, listener.port, 5000), -1);
    waitpid(child, nullptr, 0);
    EXPECT_EQ(c.write_error, -21);
    EXPECT_EQ(c.state, qerl_tcp_socket::ssl_connecting);
    c.close();
}

/* Relays one connection from listener to 127.0.0.1:port, handing the
 * server's bytes on in slices of `slice` bytes `pause_ms` apart, as a slow
 * link delivers a TLS record in many segments. Runs in a child; exits when
 * either side ends. */
static void relay_in_slices(loopback_listener *listener, int32_t port, size_t slice, int pause_ms) {
    int client = listener->accept_one(5000);
    int server = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in to = {};
    to.sin_family = AF_INET;
    to.sin_port = htons(uint16_t(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (client < 0 || server < 0 || connect(server, (sockaddr *)&to, sizeof to) != 0)
        _exit(1);
    for (int turns = 0; turns < 20000; ++turns) {
        pollfd both[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
        if (poll(both, 2, 5000) <= 0)
            _exit(1);
        char bytes[16384];
        if (both[0].revents) {
            ssize_t got = read(client, bytes, sizeof bytes);
            if (got <= 0 || write(server, bytes, size_t(got)) != got)
                _exit(0);
        }
        if (both[1].revents) {
            ssize_t got = read(server, bytes, sizeof bytes);
            if (got <= 0)
                _exit(0);
            for (ssize_t at = 0; at < got; at += ssize_t(slice)) {
                size_t n = size_t(got - at) < slice ? size_t(got - at) : slice;
                if (write(client, bytes + at, n) != ssize_t(n))
                    _exit(0);
                usleep(useconds_t(pause_ms) * 1000);
            }
        }
    }
    _exit(0);
}

TEST_F(TcpSocketTls, RecordArrivingInManySegmentsIsOneBlockingRead) {
    /* The status page comes as one record of a few KiB, here in 64-byte
     * segments 3 ms apart: each wakes the reader without completing the
     * record. A blocking read waits through them all (its time-out is far
     * longer) and returns the record's data; it used to return 0 at the
     * first segment, which a downloader counts as a silent wait. */
    tls_test_server server;
    ASSERT_TRUE(server.start(certs.good_cert, certs.good_key));
    loopback_listener listener(8);
    ASSERT_GE(listener.fd, 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0)
        relay_in_slices(&listener, server.port, 64, 3);
    qerl_tcp_socket c;
    c.enable_ssl();
    c.set_ssl_host_name("localhost");
    ASSERT_EQ(c.blocking_connect(&loopback, listener.port, 10000), 1);
    ASSERT_EQ(c.blocking_write(REQUEST, int32_t(strlen(REQUEST)), 5000), int32_t(strlen(REQUEST)));
    char buffer[16384];
    /* Session tickets may come first (records without data): still one read. */
    int32_t got = c.blocking_read(buffer, sizeof(buffer), 10000);
    EXPECT_GT(got, 0);
    std::string first(buffer, size_t(got > 0 ? got : 0));
    EXPECT_NE(first.find("HTTP/1.0 200"), std::string::npos) << first.substr(0, 200);
    c.close();
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
}

TEST_F(TcpSocketTls, StalledHandshakeIsBounded) {
    /* The kernel completes the TCP connect; nobody ever answers the hello. */
    loopback_listener silent(8);
    ASSERT_GE(silent.fd, 0);
    qerl_tcp_socket c;
    c.enable_ssl();
    EXPECT_EQ(c.blocking_connect(&loopback, silent.port, 5000), -1);
    EXPECT_EQ(c.write_error, -41);
    EXPECT_EQ(c.state, qerl_tcp_socket::ssl_connecting);
    c.close();
}

TEST_F(TcpSocketTls, MissingContextKeepsTheConnectPending) {
    loopback_listener listener(8);
    SSL_CTX *saved = ssl_context;
    ssl_context = nullptr;
    qerl_tcp_socket c;
    c.enable_ssl();
    captured_stdout out;
    int32_t result = c.blocking_connect(&loopback, listener.port, 5000);
    std::string printed = out.text();
    ssl_context = saved;
    EXPECT_EQ(result, 0);
    EXPECT_EQ(c.state, qerl_tcp_socket::connecting);
    EXPECT_NE(c.socket.handle, invalid_socket_handle);
    EXPECT_NE(printed.find("Unable to allocate SSL struct in qerl_tcp_socket::ssl_try_connect(), "
                           "did you run qerl_ssl_startup()?\n"),
              std::string::npos)
        << printed;
    /* With the context back the pending connect completes its handshake
     * step (nobody answers, so it stays in ssl_connecting). */
    EXPECT_EQ(c.poll_connect(), 0);
    EXPECT_EQ(c.state, qerl_tcp_socket::ssl_connecting);
    c.close();
}

TEST_F(TcpSocketTls, TlsObjectKeptAfterCloseCannotReachAReusedDescriptor) {
    loopback_listener silent(8);
    qerl_tcp_socket c;
    c.enable_ssl();
    EXPECT_EQ(c.start_nonblocking_connect(&loopback, silent.port), 0);
    for (int i = 0; i < 500 && c.state == qerl_tcp_socket::connecting; ++i) {
        usleep(2000);
        c.poll_connect();
    }
    ASSERT_EQ(c.state, qerl_tcp_socket::ssl_connecting);
    int old_fd = c.socket.handle;
    c.close();
    /* Reuse the number for another socket with bytes waiting; driving the
     * stale handshake must neither read nor write them. */
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    ASSERT_EQ(write(fds[1], "secret", 6), 6);
    ASSERT_EQ(dup2(fds[0], old_fd), old_fd);
    captured_stdout out;
    EXPECT_EQ(c.ssl_retry_connect(), -1);
    out.text();
    EXPECT_EQ(c.write_error, -21);
    EXPECT_EQ(read_some(old_fd, 6, 1000), "secret");
    EXPECT_EQ(read_some(fds[1], 1, 100), "") << "nothing was written to the reused descriptor";
    close(old_fd);
    close(fds[0]);
    close(fds[1]);
}
