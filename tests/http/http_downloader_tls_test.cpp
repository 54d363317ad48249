/*
 * The downloader over TLS against a Python TLS server on 127.0.0.1 with a
 * certificate made here by the openssl command. A body without length ends
 * with the connection: only a TLS close notice proves that the server ended
 * it there; a bare end of the TCP stream (which anyone on the path can cause)
 * must fail the download.
 */
#include "http/http_downloader.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>

#include "net/tls_context.h"
#include "support/diag.h"
#include "tests/common/local_servers.h"
#include "tests/common/test_util.h"

namespace {

const char server_script[] = R"(import socket, ssl, sys
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.load_cert_chain(sys.argv[1], sys.argv[2])
srv = socket.socket()
srv.bind(("127.0.0.1", 0))
srv.listen(4)
print("PORT %d" % srv.getsockname()[1], flush=True)
for mode in sys.argv[3:]:
    raw, _ = srv.accept()
    conn = ctx.wrap_socket(raw, server_side=True)
    conn.settimeout(5)
    data = b""
    while b"\r\n\r\n" not in data:
        more = conn.recv(4096)
        if not more:
            break
        data += more
    conn.sendall(b"HTTP/1.0 200 OK\r\n\r\n" + b"x" * 5000)
    try:
        if mode == "notify":
            conn.unwrap()
        else:
            conn.shutdown(socket.SHUT_RDWR)
    except OSError:
        pass
    conn.close()
)";

/* Answers one request with a body of argv[4] bytes (byte i is i % 251),
 * after writing its request line to the file argv[3]. */
const char ahead_server_script[] = R"(import socket, ssl, sys
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.load_cert_chain(sys.argv[1], sys.argv[2])
srv = socket.socket()
srv.bind(("127.0.0.1", 0))
srv.listen(4)
print("PORT %d" % srv.getsockname()[1], flush=True)
raw, _ = srv.accept()
conn = ctx.wrap_socket(raw, server_side=True)
conn.settimeout(10)
data = b""
while b"\r\n\r\n" not in data:
    more = conn.recv(4096)
    if not more:
        break
    data += more
with open(sys.argv[3], "wb") as log:
    log.write(data.split(b"\r\n")[0] + b"\n")
size = int(sys.argv[4])
body = bytes(i % 251 for i in range(size))
conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % size + body)
try:
    conn.unwrap()
except OSError:
    pass
conn.close()
)";

/* Checks the body against the pattern as it arrives. */
struct pattern_check {
    int64_t received;
    bool matches;
};

int32_t check_pattern(void *user_data, const char *bytes, int32_t count) {
    pattern_check *c = static_cast<pattern_check *>(user_data);
    for (int32_t i = 0; i < count; i++)
        c->matches = c->matches && (unsigned char)bytes[i] == (c->received + i) % 251;
    c->received += count;
    return 1;
}

int32_t count_bytes(void *user_data, const char *, int32_t count) {
    *static_cast<int64_t *>(user_data) += count;
    return 1;
}

int32_t reported_port(const std::string &path) {
    std::string text = file_exists(path) ? read_file(path) : "";
    return text.rfind("PORT ", 0) == 0 ? int32_t(atoi(text.c_str() + 5)) : 0;
}

TEST(DownloaderTls, BodyToTheCloseNeedsTheCloseNotice) {
    temp_dir dir;
    std::string cert = dir.file("cert.pem"), key = dir.file("key.pem");
    std::string make_cert = "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=localhost "
                            "-addext subjectAltName=DNS:localhost,IP:127.0.0.1 -keyout " +
                            key + " -out " + cert + " >/dev/null 2>&1";
    ASSERT_EQ(std::system(make_cert.c_str()), 0) << "openssl could not make a certificate";
    write_file(dir.file("server.py"), server_script);
    std::string port_file = dir.file("port");
    int out = open(port_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(out, 0);
    pid_t pid =
        spawn_test_server({"python3", dir.file("server.py"), cert, key, "notify", "cut"}, out);
    close(out);
    ASSERT_GT(pid, 0);
    int32_t port = 0;
    for (int i = 0; i < 400 && port == 0; i++) {
        usleep(25 * 1000);
        port = reported_port(port_file);
    }
    ASSERT_GT(port, 0);

    ASSERT_LT(cert.size(), size_t(TLS_FILE_SETTING_SIZE));
    strcpy(ssl_certificate_chain_file, cert.c_str());
    ASSERT_EQ(init_ssl(), 1);
    diag_set_mask(0x1ff);
    struct {
        const char *mode;
        int result;
    } cases[] = {{"notify", 1}, {"cut", 0}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.mode);
        qerl_http_downloader d;
        int64_t received = 0;
        d.data_callback = count_bytes;
        d.user_data = &received;
        ASSERT_EQ(d.set_connection("127.0.0.1", port, 1), 1);
        EXPECT_EQ(d.download("localhost", "/body"), c.result);
        EXPECT_EQ(received, 5000); /* every byte arrived; only the proof of the end differs */
    }
    diag_set_mask(0);
    ssl_certificate_chain_file[0] = '\0';
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
}

TEST(DownloaderTls, RequestSentAheadOnAFreshConnectionGoesOutBeforeItsDownload) {
    /* send_ahead only starts the connect; advance_ahead, called while other
     * work goes on, finishes the handshake, sends the request and takes the
     * answer's first bytes (up to the ahead buffer: this body is larger).
     * The download then gets the whole body, the buffered bytes first. */
    temp_dir dir;
    std::string cert = dir.file("cert.pem"), key = dir.file("key.pem");
    std::string make_cert = "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=localhost "
                            "-addext subjectAltName=DNS:localhost,IP:127.0.0.1 -keyout " +
                            key + " -out " + cert + " >/dev/null 2>&1";
    ASSERT_EQ(std::system(make_cert.c_str()), 0) << "openssl could not make a certificate";
    write_file(dir.file("server.py"), ahead_server_script);
    std::string port_file = dir.file("port"), log = dir.file("requests.log");
    const int64_t size = QERL_DOWNLOAD_AHEAD_BUFFER + 300 * 1024;
    int out = open(port_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(out, 0);
    pid_t pid = spawn_test_server(
        {"python3", dir.file("server.py"), cert, key, log, std::to_string(size)}, out);
    close(out);
    ASSERT_GT(pid, 0);
    int32_t port = 0;
    for (int i = 0; i < 400 && port == 0; i++) {
        usleep(25 * 1000);
        port = reported_port(port_file);
    }
    ASSERT_GT(port, 0);
    ASSERT_LT(cert.size(), size_t(TLS_FILE_SETTING_SIZE));
    strcpy(ssl_certificate_chain_file, cert.c_str());
    ASSERT_EQ(init_ssl(), 1);

    qerl_http_downloader d;
    ASSERT_EQ(d.set_connection("127.0.0.1", port, 1), 1);
    ASSERT_EQ(d.send_ahead("localhost", "/ahead.bin"), 1);
    bool out_early = false;
    for (int i = 0; i < 1000 && !out_early; i++) {
        EXPECT_EQ(d.advance_ahead(), 1);
        out_early = file_exists(log) && read_file(log) == "GET /ahead.bin HTTP/1.1\n";
        usleep(5 * 1000);
    }
    EXPECT_TRUE(out_early) << "the request went out only with the download";
    for (int i = 0; i < 40; i++) { /* the answer streams meanwhile */
        EXPECT_EQ(d.advance_ahead(), 1);
        usleep(5 * 1000);
    }
    pattern_check got = {0, true};
    d.data_callback = check_pattern;
    d.user_data = &got;
    EXPECT_EQ(d.download("localhost", "/ahead.bin"), 1);
    EXPECT_EQ(got.received, size);
    EXPECT_TRUE(got.matches);
    ssl_certificate_chain_file[0] = '\0';
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
}

} // namespace
