/*
 * The start's early connection against real peers on 127.0.0.1: the
 * scripted HTTP server (which logs the connection every request arrived
 * on), openssl s_server with certificates from a test CA, and listening
 * sockets that never answer or nothing listening at all. Each case checks
 * what reached the pool, what the next request travelled on, what was
 * printed and what was drawn from the run's allowance of silent waiting.
 */
#include "launcher/early_connection.h"

#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>

#include "net/tls_context.h"
#include "platform/clock.h"
#include "support/diag.h"
#include "tests/common/local_servers.h"
#include "tests/common/test_util.h"
#include "tests/net/loopback_peer.h"

namespace {

size_t count_of(const std::string &text, const std::string &part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        n++;
    return n;
}

/* Waits (at most 10 s) until the helper has ended, as local work that lasts
 * longer than the connect would. */
bool wait_until_ended(const early_connection &e) {
    for (int i = 0; i < 1000 && !early_connection_ended(&e); i++)
        platform_sleep_ms(10);
    return early_connection_ended(&e);
}

/* Body bytes handed to a callback-mode download. */
int32_t keep_body(void *user, const char *bytes, int32_t count) {
    static_cast<std::string *>(user)->append(bytes, size_t(count));
    return 1;
}

/* One download through pool of path from host:port; 1 on success. */
int fetch(connection_pool *pool, const char *host, int32_t port, int32_t use_tls, const char *path,
          qerl_http_downloader *d, std::string *body) {
    qerl_server_route route = connection_pool_route(pool, use_tls);
    if (!d->set_route(host, port, &route))
        return 0;
    d->data_callback = keep_body;
    d->user_data = body;
    return d->download(host, path);
}

class EarlyConnectionTest : public ::testing::Test {
  protected:
    static temp_dir *root;
    static test_certificates certs;
    static bool certs_ok;
    int32_t saved_mask = diag_mask;

    static void SetUpTestSuite() {
        root = new temp_dir;
        write_file(root->file("f0.bin"), std::string(30000, 'e'));
        certs_ok = make_test_certificates(root->path, &certs);
    }
    static void TearDownTestSuite() {
        delete root;
        root = nullptr;
    }
    void SetUp() override {
        diag_set_mask(0); /* every diagnostic shows: the helper must print none */
        ASSERT_TRUE(certs_ok) << "openssl could not make the test certificates";
        ASSERT_LT(certs.ca.size(), size_t(TLS_FILE_SETTING_SIZE));
        strcpy(ssl_certificate_chain_file, certs.ca.c_str());
        ASSERT_EQ(init_ssl(), 1);
    }
    void TearDown() override {
        ssl_certificate_chain_file[0] = '\0';
        diag_set_mask(saved_mask);
    }
};

temp_dir *EarlyConnectionTest::root = nullptr;
test_certificates EarlyConnectionTest::certs;
bool EarlyConnectionTest::certs_ok = false;

} // namespace

/* Plain HTTP: the connection made beside the local work joins the pool with
 * its lookup, a second start finds it there and makes none, and the first
 * request travels on it: the server sees one connection only. */
TEST_F(EarlyConnectionTest, FirstRequestTravelsOnTheEarlyConnection) {
    temp_dir site;
    write_file(site.file("f0.bin"), read_file(root->file("f0.bin")));
    local_server server;
    ASSERT_TRUE(server.start_scripted(site.path, site.file("requests.log"))) << server.error;
    connection_pool pool;
    captured_stdout out;
    {
        early_connection e;
        ASSERT_EQ(1, early_connection_start(&e, &pool, "127.0.0.1", server.port, 0));
        ASSERT_TRUE(wait_until_ended(e));
        EXPECT_EQ(1, early_connection_finish(&e));
        EXPECT_EQ(0, early_connection_finish(&e)) << "a second call does nothing";
    }
    EXPECT_EQ(pool.handed_in, 1);
    EXPECT_EQ(connection_pool_idle_count(&pool), 1);
    EXPECT_STREQ(pool.lookup.host, "127.0.0.1");
    early_connection again;
    EXPECT_EQ(0, early_connection_start(&again, &pool, "127.0.0.1", server.port, 0))
        << "the pool already holds a connection to that server";

    qerl_http_downloader d;
    std::string body;
    ASSERT_EQ(1, fetch(&pool, "127.0.0.1", server.port, 0, "/keep/f0.bin", &d, &body));
    EXPECT_EQ(body, read_file(root->file("f0.bin")));
    EXPECT_EQ(d.connection_reused, 1);
    EXPECT_EQ(pool.taken, 1);
    EXPECT_EQ(read_file(site.file("requests.log.conn")), "CONN 1 /keep/f0.bin\n");
    EXPECT_EQ(out.text(), "");
}

/* https: the early connection passes the same certificate checks as any
 * other. One from the test CA for the host is handed in and carries the
 * first request, also after the server's TLS 1.3 session tickets arrived
 * on it while it sat idle (the pool's check must not take them for
 * unasked bytes). One that must be refused is dropped without a word, and
 * the first request then meets the refusal and reports it, once. */
TEST_F(EarlyConnectionTest, HttpsChecksTheCertificateAndStaysSilentOnRefusal) {
    const struct {
        const char *what;
        std::string cert, key;
        const char *refusal; /* null: accepted */
    } cases[] = {
        {"issued by the test CA", certs.good_cert, certs.good_key, nullptr},
        {"unknown issuer", certs.stranger_cert, certs.stranger_key,
         "unable to get local issuer certificate"},
        {"another host", certs.other_name_cert, certs.other_name_key, "hostname mismatch"},
        {"expired", certs.expired_cert, certs.expired_key, "certificate has expired"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        tls_test_server server;
        ASSERT_TRUE(server.start(c.cert, c.key));
        connection_pool pool;
        captured_stdout out;
        early_connection e;
        ASSERT_EQ(1, early_connection_start(&e, &pool, "localhost", server.port, 1));
        ASSERT_TRUE(wait_until_ended(e));
        platform_sleep_ms(200); /* the tickets arrive after the handshake */
        int32_t handed = early_connection_finish(&e);
        EXPECT_EQ(out.text(), "") << "the early connect prints nothing";
        EXPECT_EQ(handed, c.refusal == nullptr);
        EXPECT_EQ(connection_pool_idle_count(&pool), handed);

        qerl_http_downloader d;
        std::string body;
        captured_stdout first;
        int ok = fetch(&pool, "localhost", server.port, 1, "/", &d, &body);
        std::string text = first.text();
        if (c.refusal == nullptr) {
            EXPECT_EQ(ok, 1) << text;
            EXPECT_EQ(d.connection_reused, 1);
            EXPECT_EQ(pool.taken, 1);
            EXPECT_NE(body.find("s_server"), std::string::npos) << body.substr(0, 200);
        } else {
            EXPECT_EQ(ok, 0);
            EXPECT_EQ(pool.taken, 0);
            EXPECT_EQ(count_of(text, std::string("the server's certificate was refused: ") +
                                         c.refusal + "."),
                      1u)
                << text;
        }
    }
}

/* A server that cannot be reached or does not answer: the early connect
 * ends silently, never holds the start past its local work (it is stopped
 * at the hand-over, far within the handshake's own limit of 15 s), draws
 * what it waited from the run's allowance, and the first request then
 * connects and reports as it would without it. */
TEST_F(EarlyConnectionTest, UnreachableOrSilentServerCostsTheStartNothing) {
    /* Refused: bound, not listening. */
    loopback_listener closed(-1);
    /* Silent: the kernel completes the TCP connect, nobody ever answers. */
    loopback_listener silent(16);
    const struct {
        const char *what;
        int32_t port;
        int32_t use_tls;
        const char *first_request_says;
    } cases[] = {
        {"refused", closed.port, 0, "connect failed."},
        {"refused over TLS", closed.port, 1, "connect failed."},
        {"silent in the TLS handshake", silent.port, 1, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        connection_pool pool;
        const int64_t allowance = pool.stall_budget_ms;
        captured_stdout out;
        early_connection e;
        uint32_t started = platform_tick_count();
        ASSERT_EQ(1, early_connection_start(&e, &pool, "127.0.0.1", c.port, c.use_tls));
        platform_sleep_ms(300); /* the start's local work */
        uint32_t handing = platform_tick_count();
        EXPECT_EQ(0, early_connection_finish(&e));
        uint32_t done = platform_tick_count();
        EXPECT_EQ(out.text(), "");
        EXPECT_EQ(connection_pool_idle_count(&pool), 0);
        EXPECT_LT(done - handing, uint32_t(TCP_SSL_HANDSHAKE_LIMIT_MS / 3))
            << "the hand-over stops the connect rather than waiting on it";
        int64_t drawn = allowance - pool.stall_budget_ms;
        EXPECT_GE(drawn, 0);
        EXPECT_LE(drawn, int64_t(done - started));
        if (c.first_request_says == nullptr) {
            EXPECT_GT(drawn, 0) << "a silent handshake waited";
            continue;
        }
        qerl_http_downloader d;
        std::string body;
        captured_stdout first;
        EXPECT_EQ(0, fetch(&pool, "127.0.0.1", c.port, c.use_tls, "/", &d, &body));
        std::string text = first.text();
        EXPECT_EQ(count_of(text, c.first_request_says), 1u) << text;
    }
}
