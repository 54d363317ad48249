/*
 * Kept-alive connections, redirects and stalls: downloaders attached to one
 * connection_pool against the scripted server (tests/common), which logs the
 * connection every request arrived on, and nginx as the other host of a
 * redirect. Each case asserts what arrived, on how many connections, and
 * what was reported.
 */
#include "transfer/connection_pool.h"

#include <gtest/gtest.h>

#include <csignal>
#include <set>
#include <sstream>
#include <string>

#include "platform/clock.h"
#include "support/diag.h"
#include "tests/common/local_servers.h"
#include "tests/common/test_util.h"

namespace {

::testing::AssertionResult contains(const std::string &text, const std::string &part) {
    if (text.find(part) != std::string::npos)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "'" << part << "' not in:\n" << text;
}

class PoolTest : public ::testing::Test {
  protected:
    static temp_dir *root;
    static local_server *scripted;
    static local_server *nginx;
    temp_dir out;

    static void SetUpTestSuite() {
        root = new temp_dir;
        for (int i = 0; i < 4; i++)
            write_file(root->file("f" + std::to_string(i) + ".bin"),
                       std::string(size_t(20000 + i * 7777), char('a' + i)));
        scripted = new local_server;
        ASSERT_TRUE(scripted->start_scripted(root->path, root->file("requests.log")))
            << scripted->error;
        nginx = new local_server;
        ASSERT_TRUE(nginx->start_nginx(root->path)) << nginx->error;
    }
    static void TearDownTestSuite() {
        delete scripted;
        delete nginx;
        delete root;
    }
    void SetUp() override { diag_set_mask(0); }

    static std::string body(int i) {
        return read_file(root->file("f" + std::to_string(i) + ".bin"));
    }

    /* One file-mode download through the pool; 1 on success. */
    int get(connection_pool &pool, const std::string &path, const std::string &dest,
            int32_t port = 0, qerl_http_downloader *seen = nullptr) {
        qerl_http_downloader local;
        qerl_http_downloader &d = seen ? *seen : local;
        connection_pool_attach(&pool, &d);
        if (!d.set_connection("127.0.0.1", port ? port : scripted->port, 0))
            return 0;
        return d.download("127.0.0.1", path.c_str(), dest.c_str());
    }

    /* Connection numbers of the logged requests whose target starts with prefix. */
    static std::set<int> connections_of(const std::string &prefix) {
        std::set<int> seen;
        std::istringstream lines(read_file(root->file("requests.log.conn")));
        std::string word, target;
        int n;
        while (lines >> word >> n >> target)
            if (target.compare(0, prefix.size(), prefix) == 0)
                seen.insert(n);
        return seen;
    }
};

temp_dir *PoolTest::root = nullptr;
local_server *PoolTest::scripted = nullptr;
local_server *PoolTest::nginx = nullptr;

TEST_F(PoolTest, KeptAliveConnectionCarriesEveryRequestWithoutClose) {
    connection_pool pool;
    for (int i = 0; i < 4; i++) {
        std::string dest = out.file("k" + std::to_string(i));
        qerl_http_downloader d;
        ASSERT_EQ(1, get(pool, "/keep/f" + std::to_string(i) + ".bin", dest, 0, &d)) << i;
        EXPECT_EQ(read_file(dest), body(i));
        EXPECT_EQ(d.connection_reused, i > 0) << i;
    }
    EXPECT_EQ(connections_of("/keep/").size(), 1u);
    EXPECT_EQ(pool.taken, 3);
    EXPECT_EQ(pool.given, 4);
    EXPECT_EQ(connection_pool_idle_count(&pool), 1);
    std::string log = read_file(root->file("requests.log"));
    size_t at = log.find("GET /keep/f0.bin");
    ASSERT_NE(at, std::string::npos);
    EXPECT_EQ(log.substr(at, log.find("----", at) - at).find("Connection:"), std::string::npos);
    /* An idle connection past its limit is closed at the next use. */
    pool.idle_limit_ms = 0;
    EXPECT_EQ(connection_pool_idle_count(&pool), 0);
}

/* Servers that do not keep the connection: each answer ends its own, and
 * every download still succeeds. */
TEST_F(PoolTest, ServersThatCloseGetAFreshConnection) {
    struct server_case {
        const char *kind;
        size_t connections; /* for four requests */
    } cases[] = {
        {"/files/", 4},     /* "Connection: close" */
        {"/keep10/", 4},    /* HTTP/1.0 without keep-alive */
        {"/keepdrop/", 4},  /* closes right after answering */
        {"/keepmax/2/", 2}, /* closes after its second request */
        /* Each kept connection drops the request after its first unanswered:
         * that request goes again on a fresh connection. */
        {"/keepstale/", 4},
    };
    for (const server_case &c : cases) {
        connection_pool pool;
        for (int i = 0; i < 4; i++) {
            std::string dest = out.file(std::string("c") + std::to_string(i));
            captured_stdout capture;
            diag_set_mask(0);
            int ok = get(pool, std::string(c.kind) + "f" + std::to_string(i) + ".bin", dest);
            std::string text = capture.text();
            ASSERT_EQ(1, ok) << c.kind << i << "\n" << text;
            EXPECT_EQ(read_file(dest), body(i)) << c.kind << i;
            EXPECT_FALSE(contains(text, "Error in")) << c.kind << i;
        }
        EXPECT_EQ(connections_of(c.kind).size(), c.connections) << c.kind;
    }
    /* Four answered requests and three that met a dropped connection. */
    std::string log = read_file(root->file("requests.log"));
    size_t heads = 0;
    for (size_t at = log.find("GET /keepstale/"); at != std::string::npos;
         at = log.find("GET /keepstale/", at + 1))
        heads++;
    EXPECT_EQ(heads, 7u);
}

/* "/redirect/CODE/" + location, percent-encoded so that it stays one segment. */
std::string redirect_to(const std::string &location, const char *code = "302") {
    std::string encoded;
    for (char c : location) {
        if (c == '%')
            encoded += "%25";
        else if (c == '/')
            encoded += "%2F";
        else if (c == ' ')
            encoded += "%20";
        else
            encoded += c;
    }
    return std::string("/redirect/") + code + "/" + encoded;
}

TEST_F(PoolTest, RedirectsAreFollowedToTheSameServerAndAnother) {
    connection_pool pool;
    std::string dest = out.file("r");
    {
        qerl_http_downloader d;
        ASSERT_EQ(1, get(pool, redirect_to("/keep/f1.bin", "301"), dest, 0, &d));
        EXPECT_EQ(read_file(dest), body(1));
        EXPECT_EQ(d.redirects_followed, 1);
        EXPECT_EQ(d.connection_reused, 1); /* the redirect's connection carried the next GET */
    }
    /* Five hops through every status, the last to another host and port. */
    std::string location = "http://localhost:" + std::to_string(nginx->port) + "/f3.bin";
    const char *codes[] = {"308", "307", "303", "302", "301"};
    for (const char *code : codes)
        location = redirect_to(location, code);
    {
        qerl_http_downloader d;
        ASSERT_EQ(1, get(pool, location, dest, 0, &d));
        EXPECT_EQ(read_file(dest), body(3));
        EXPECT_EQ(d.redirects_followed, 5);
    }
}

TEST_F(PoolTest, RedirectsThatCannotBeFollowedFailWithTheirReason) {
    struct refused_case {
        std::string path;
        std::string message;
    } cases[] = {
        /* A relative Location naming itself: a loop, cut after five hops. */
        {"/redirect/307/again", "more than 5 redirects; the last to 'again'."},
        {redirect_to(
             redirect_to(redirect_to(redirect_to(redirect_to(redirect_to("/keep/f0.bin")))))),
         "more than 5 redirects"},
        {"/status/302", "a redirect without a usable Location."},
        {redirect_to("/a b"), "redirect to '/a b' refused: bytes outside printable ASCII."},
        {redirect_to("ftp://127.0.0.1/f0.bin"), "refused: a scheme other than http and https."},
    };
    for (const refused_case &c : cases) {
        connection_pool pool;
        std::string dest = out.file("refused");
        captured_stdout capture;
        diag_set_mask(0);
        int ok = get(pool, c.path, dest);
        std::string text = capture.text();
        EXPECT_EQ(0, ok) << c.path;
        EXPECT_TRUE(contains(text, c.message)) << c.path;
        EXPECT_FALSE(file_exists(dest)) << c.path;
    }
}

TEST_F(PoolTest, SilentServerIsLeftForAFreshConnectionOnce) {
    connection_pool pool;
    std::string dest = out.file("s");
    qerl_http_downloader d;
    d.max_silent_waits = 1; /* one 5000 ms wait, then the stall counts */
    captured_stdout capture;
    diag_set_mask(0);
    int ok = get(pool, "/stallonce/f2.bin", dest, 0, &d);
    std::string text = capture.text();
    ASSERT_EQ(1, ok) << text;
    EXPECT_EQ(read_file(dest), body(2));
    EXPECT_TRUE(contains(text, "the server sent nothing for"));
    EXPECT_TRUE(contains(text, "the request goes again on a fresh one."));
    EXPECT_EQ(connections_of("/stallonce/").size(), 2u);
    EXPECT_LT(pool.stall_budget_ms, CONNECTION_POOL_STALL_BUDGET_MS - 4000);
}

/* A server stopped with SIGSTOP still accepts connections (the kernel's
 * backlog) but answers nothing: the run's allowance bounds the whole run, and
 * once it is spent every further download fails at once. */
TEST_F(PoolTest, StoppedServerSpendsTheRunsAllowanceOnlyOnce) {
    local_server stopped;
    ASSERT_TRUE(stopped.start_scripted(root->path)) << stopped.error;
    connection_pool pool;
    pool.stall_budget_ms = 3000;
    ASSERT_EQ(0, kill(stopped.pid, SIGSTOP));
    captured_stdout capture;
    diag_set_mask(0);
    int results = 0;
    for (int i = 0; i < 4; i++)
        results += get(pool, "/keep/f" + std::to_string(i) + ".bin", out.file("x"), stopped.port);
    std::string text = capture.text();
    kill(stopped.pid, SIGCONT);
    EXPECT_EQ(results, 0);
    EXPECT_EQ(pool.stall_budget_ms, 0);
    EXPECT_TRUE(contains(text, "the server sent nothing for"));
    /* The later downloads do not even connect. */
    size_t refused = 0;
    for (size_t at = text.find("connect failed."); at != std::string::npos;
         at = text.find("connect failed.", at + 1))
        refused++;
    EXPECT_EQ(refused, 3u);
}

} // namespace

/* An answer that arrives whole ahead of its download gives its connection
 * back at once: the run's next request goes out on it while the first
 * answer waits in memory, and the download then takes that answer from
 * memory. Answers that cannot be judged whole by their length (chunked,
 * HTTP/1.0, bytes after the response) keep their connection until their
 * download, as before. */
TEST_F(PoolTest, AnAnswerWholeAheadGivesItsConnectionBackAtOnce) {
    connection_pool pool;
    qerl_http_downloader first;
    connection_pool_attach(&pool, &first);
    ASSERT_EQ(first.set_connection("127.0.0.1", scripted->port, 0), 1);
    ASSERT_EQ(first.send_ahead("127.0.0.1", "/keepmax/50/f0.bin"), 1);
    for (int i = 0; i < 400 && !first.ahead_done(); i++) {
        first.advance_ahead();
        platform_sleep_ms(5);
    }
    ASSERT_TRUE(first.ahead_done());
    EXPECT_EQ(connection_pool_idle_count(&pool), 1);
    qerl_http_downloader next;
    ASSERT_EQ(1, get(pool, "/keepmax/50/f1.bin", out.file("n1"), 0, &next));
    EXPECT_EQ(next.connection_reused, 1);
    EXPECT_EQ(first.download("127.0.0.1", "/keepmax/50/f0.bin", out.file("a0").c_str()), 1);
    EXPECT_EQ(read_file(out.file("a0")), body(0));
    EXPECT_EQ(read_file(out.file("n1")), body(1));
    EXPECT_EQ(connections_of("/keepmax/50/").size(), 1u);

    for (const char *path : {"/chunked/f2.bin", "/keep10/f2.bin", "/extra/f2.bin"}) {
        connection_pool other;
        qerl_http_downloader d;
        connection_pool_attach(&other, &d);
        ASSERT_EQ(d.set_connection("127.0.0.1", scripted->port, 0), 1);
        ASSERT_EQ(d.send_ahead("127.0.0.1", path), 1);
        for (int i = 0; i < 60; i++) { /* time for the whole answer to arrive */
            d.advance_ahead();
            platform_sleep_ms(5);
        }
        EXPECT_FALSE(d.ahead_done()) << path;
        EXPECT_EQ(connection_pool_idle_count(&other), 0) << path;
        EXPECT_EQ(d.download("127.0.0.1", path, out.file("c").c_str()), 1) << path;
        EXPECT_EQ(read_file(out.file("c")), body(2)) << path;
    }
}

/* Requests sent behind others on one kept-alive connection (pipelining):
 * every answer reaches its own downloader, whether the answers are taken
 * ahead (each handed on with the connection) or read by the downloads, and
 * the one connection goes back to the pool after the last. */
TEST_F(PoolTest, RequestsRideBehindOthersOnOneConnection) {
    for (int taken_ahead = 1; taken_ahead >= 0; taken_ahead--) {
        connection_pool pool;
        ASSERT_EQ(1, get(pool, "/f0.bin", out.file("warm"), nginx->port));
        qerl_http_downloader d[3];
        for (qerl_http_downloader &x : d) {
            connection_pool_attach(&pool, &x);
            ASSERT_EQ(x.set_connection("127.0.0.1", nginx->port, 0), 1);
        }
        ASSERT_EQ(d[0].send_ahead("127.0.0.1", "/f1.bin"), 1);
        EXPECT_EQ(d[0].can_carry_behind(8), 1);
        EXPECT_EQ(d[0].can_carry_behind(1), 0);
        ASSERT_EQ(d[1].send_behind(&d[0], "127.0.0.1", "/f2.bin"), 1);
        EXPECT_EQ(d[0].can_carry_behind(8), 0); /* one rides behind it already */
        EXPECT_EQ(d[1].can_carry_behind(8), 2);
        ASSERT_EQ(d[2].send_behind(&d[1], "127.0.0.1", "/f3.bin"), 1);
        EXPECT_TRUE(d[1].rides_behind());
        for (int i = 0; taken_ahead && i < 400 && !d[2].ahead_done(); i++) {
            for (qerl_http_downloader &x : d)
                x.advance_ahead();
            platform_sleep_ms(5);
        }
        EXPECT_EQ(d[2].ahead_done(), taken_ahead);
        for (int i = 0; i < 3; i++) {
            std::string dest = out.file("p" + std::to_string(i));
            std::string path = "/f" + std::to_string(i + 1) + ".bin";
            ASSERT_EQ(d[i].download("127.0.0.1", path.c_str(), dest.c_str()), 1)
                << path << " taken ahead " << taken_ahead;
            EXPECT_EQ(read_file(dest), body(i + 1)) << path;
            EXPECT_EQ(d[i].ride_unanswered, 0);
        }
        EXPECT_EQ(pool.taken, 1) << "the riders took no connection of their own";
        EXPECT_EQ(connection_pool_idle_count(&pool), 1);
    }
}

/* A server that closes after an answer, leaving the request behind it
 * unanswered: that request is asked again on a fresh connection and marks
 * the run's riding as refused. A request behind that is dropped leaves the
 * connection carrying an answer nobody reads: it never goes back to the pool. */
TEST_F(PoolTest, RequestsBehindThatGoUnansweredOrDroppedCostOnlyAFreshStart) {
    connection_pool pool;
    ASSERT_EQ(1, get(pool, "/keep/f0.bin", out.file("warm")));
    qerl_http_downloader first, behind;
    for (qerl_http_downloader *x : {&first, &behind}) {
        connection_pool_attach(&pool, x);
        ASSERT_EQ(x->set_connection("127.0.0.1", scripted->port, 0), 1);
    }
    ASSERT_EQ(first.send_ahead("127.0.0.1", "/keepdrop/f1.bin"), 1);
    ASSERT_EQ(behind.send_behind(&first, "127.0.0.1", "/keep/f2.bin"), 1);
    ASSERT_EQ(first.download("127.0.0.1", "/keepdrop/f1.bin", out.file("d1").c_str()), 1);
    ASSERT_EQ(behind.download("127.0.0.1", "/keep/f2.bin", out.file("d2").c_str()), 1);
    EXPECT_EQ(read_file(out.file("d1")), body(1));
    EXPECT_EQ(read_file(out.file("d2")), body(2));
    EXPECT_EQ(behind.ride_unanswered, 1);

    connection_pool fresh;
    ASSERT_EQ(1, get(fresh, "/f0.bin", out.file("warm2"), nginx->port));
    qerl_http_downloader carrier;
    connection_pool_attach(&fresh, &carrier);
    ASSERT_EQ(carrier.set_connection("127.0.0.1", nginx->port, 0), 1);
    ASSERT_EQ(carrier.send_ahead("127.0.0.1", "/f1.bin"), 1);
    {
        qerl_http_downloader dropped;
        connection_pool_attach(&fresh, &dropped);
        ASSERT_EQ(dropped.set_connection("127.0.0.1", nginx->port, 0), 1);
        ASSERT_EQ(dropped.send_behind(&carrier, "127.0.0.1", "/f2.bin"), 1);
    }
    EXPECT_EQ(carrier.can_carry_behind(8), 0);
    ASSERT_EQ(carrier.download("127.0.0.1", "/f1.bin", out.file("c1").c_str()), 1);
    EXPECT_EQ(read_file(out.file("c1")), body(1));
    EXPECT_EQ(connection_pool_idle_count(&fresh), 0);
}
