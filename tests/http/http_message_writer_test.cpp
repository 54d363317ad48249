/*
 * The HTTP writer: request heads byte for byte, path encoding, the guard,
 * Base64, the two server answers, the outgoing body with and without chunks,
 * and the hand-over of queued bytes with its close.
 */
#include "http/http_data_processor.h"

#include <gtest/gtest.h>

#include <string>

#include "http/base64.h"
#include "support/diag.h"
#include "tests/common/test_util.h"

namespace {

// Drives a processor without any socket: a test sets its fields, starts a message, then pulls the
// queued bytes and compares them with literal text. Fields such as must_close or force_http_1_0
// have to be set before the message starts, because they shape its head. The body tests start no
// message; they set the callback and tx_body_remaining directly, so only body bytes come out. A
// processor keeps its state between messages, hence a new one for nearly every case. The closes
// counter and the diagnostic mask outlive a test, so they are reset or restored where used.
typedef qerl_http_data_processor_oline processor;

std::string drain(processor &p) {
    std::string out;
    char buf[100]; /* small on purpose: heads cross several reads */
    int32_t n;
    // Both 0 (nothing queued) and -1 (failure) end the loop, so a caller of drain cannot tell them
    // apart. Tests about failures call read_tx_data themselves.
    while ((n = p.read_tx_data(buf, sizeof buf)) > 0)
        out.append(buf, size_t(n));
    return out;
}

TEST(HttpWriter, WorkedExampleRequest) {
    processor p;
    p.must_close = 1;
    ASSERT_EQ(p.start_http_GET("updatehost", "/patch/new data.bin"), 1);
    std::string expected = "GET /patch/new%20data.bin HTTP/1.1\r\n"
                           "Host: updatehost\r\n"
                           "Content-Length: 0\r\n"
                           "Accept-Encoding: identity\r\n"
                           "Connection: close\r\n"
                           "\r\n";
    EXPECT_EQ(expected.size(), 121u);
    EXPECT_EQ(drain(p), expected);
    EXPECT_EQ(p.close_after_rx, 1);
    EXPECT_EQ(p.client_mode, 1);
    EXPECT_STREQ(p.tx_method, "GET");
}

// Uses a new processor per path, since one still awaiting a response refuses another request. A
// refused start would leave the head empty and give an empty line, which fails the comparison.
std::string request_line(const char *path) {
    processor p;
    p.start_http_GET("h", path);
    std::string head = drain(p);
    return head.substr(0, head.find("\r\n"));
}

TEST(HttpWriter, PathBytesOutsidePrintableAsciiArePercentEncoded) {
    EXPECT_EQ(request_line(nullptr), "GET / HTTP/1.1");
    EXPECT_EQ(request_line(""), "GET / HTTP/1.1");
    // Space, tab, CR, LF and DEL each become % and two lowercase hex digits, so a line break in a
    // path cannot end the request line.
    EXPECT_EQ(request_line("/a b\tc\rd\ne\x7f"), "GET /a%20b%09c%0dd%0ae%7f HTTP/1.1");
    EXPECT_EQ(request_line("/caf\xc3\xa9/\x80\xff\x01"), "GET /caf%c3%a9/%80%ff%01 HTTP/1.1");
    // A percent sign passes through unchanged: %20 stays %20 and does not become %2520. A caller
    // may therefore pass a path that is already encoded.
    EXPECT_EQ(request_line("/x%20y?q=\"1\"#f~!"), "GET /x%20y?q=\"1\"#f~! HTTP/1.1");
}

TEST(HttpWriter, Http10AlwaysAsksToClose) {
    processor p;
    p.force_http_1_0 = 1;
    p.start_http_GET("h", "/");
    EXPECT_EQ(drain(p), "GET / HTTP/1.0\r\nHost: h\r\nContent-Length: 0\r\n"
                        "Accept-Encoding: identity\r\nConnection: close\r\n\r\n");
    // must_close was not set here; the forced version alone brings both the header line and this
    // flag.
    EXPECT_EQ(p.close_after_rx, 1);
}

TEST(HttpWriter, OptionalRequestLines) {
    processor p;
    snprintf(p.auth_user, sizeof p.auth_user, "player");
    p.expect_continue = 1;
    add_or_update_cookie(&p.tx_cookies, "lang", "en", "updatehost", 300, 1);
    ASSERT_EQ(p.start_http_GET("h", "/"), 1);
    EXPECT_EQ(drain(p), "GET / HTTP/1.1\r\nHost: h\r\nContent-Length: 0\r\n"
                        "Authorization: Basic cGxheWVyOg==\r\n" /* "player:" */
                        "Accept-Encoding: identity\r\nExpect: 100-continue\r\n"
                        "Set-Cookie: lang=en; Domain=updatehost; Path=/; Max-Age=300; "
                        "HttpOnly; Secure\r\n\r\n");
    EXPECT_EQ(p.close_after_rx, 0);
}

TEST(HttpWriter, ValidatorsOfAKeptCopyAreSentOnlyWhenSet) {
    processor p;
    p.must_close = 1;
    // The quotes belong to the value and are sent as given; the writer adds none.
    p.tx_if_none_match = "\"5f3a-1c\"";
    p.tx_if_modified_since = "Thu, 17 Dec 2026 21:00:00 GMT";
    ASSERT_EQ(p.start_http_GET("h", "/l"), 1);
    /* Nothing a shared cache would take as a reason to bypass itself
     * (Cache-Control, Pragma, Authorization, Cookie) is sent. */
    EXPECT_EQ(drain(p), "GET /l HTTP/1.1\r\nHost: h\r\nIf-None-Match: \"5f3a-1c\"\r\n"
                        "If-Modified-Since: Thu, 17 Dec 2026 21:00:00 GMT\r\n"
                        "Content-Length: 0\r\nAccept-Encoding: identity\r\n"
                        "Connection: close\r\n\r\n");
    processor empty;
    // An empty validator counts as unset, so no header line with an empty value appears.
    empty.tx_if_none_match = "";
    ASSERT_EQ(empty.start_http_GET("h", "/l"), 1);
    EXPECT_EQ(drain(empty).find("If-"), std::string::npos);
}

TEST(HttpWriter, HostWithLineBreakIsRefused) {
    processor p;
    int32_t saved = diag_mask;
    diag_set_mask(0x1ff);
    // The break would end the Host line and start a header of the caller's making. The whole
    // request is refused, so nothing is queued and client_mode stays 0.
    EXPECT_EQ(p.start_http_GET("h\r\nX-Injected: 1", "/"), 0);
    // The mask is global. The check above is an EXPECT, which continues after a failure, so this
    // restore is still reached.
    diag_set_mask(saved);
    EXPECT_EQ(drain(p), "");
    EXPECT_EQ(p.client_mode, 0);
}

TEST(HttpWriter, GuardRefusesOverlappingMessages) {
    processor p;
    p.must_close = 1;
    ASSERT_EQ(p.start_http_GET("h", "/a"), 1);
    // Emptying the queue first shows that the refusal below comes from the missing response, not
    // from unsent bytes.
    std::string first = drain(p);
    {
        captured_stdout out;
        EXPECT_EQ(p.start_http_GET("h", "/b"), 0); /* awaiting the response, silent */
        EXPECT_EQ(out.text(), "");
    }
    EXPECT_EQ(drain(p), "");

    processor q;
    q.tx_body_remaining = 5; /* an outgoing body is unfinished */
    captured_stdout out;
    EXPECT_EQ(q.send_response_100(), 0);
    EXPECT_EQ(out.text(), "Error in qerl_http_data_processor_oline, attempt to "
                          "'send_response_100' without completing previous message.\n");

    processor r;
    r.failed = 1;
    EXPECT_EQ(r.send_response_400(nullptr), 0);
}

TEST(HttpWriter, Base64) {
    struct {
        std::string in, out;
    } cases[] = {{"", ""},
                 {"f", "Zg=="},
                 {"fo", "Zm8="},
                 {"foo", "Zm9v"},
                 {"foob", "Zm9vYg=="},
                 {"fooba", "Zm9vYmE="},
                 {"foobar", "Zm9vYmFy"},
                 {std::string("\xff\xfe\x00\x80", 4), "//4AgA=="}};
    for (auto &c : cases) {
        // The leading ">" shows that encoding appends to the string instead of replacing its
        // content.
        bounded_string s;
        s.append(">");
        // The length is passed explicitly because the last case contains a zero byte, where a
        // length taken from the C string would stop.
        EXPECT_EQ(base64_append(s, reinterpret_cast<const unsigned char *>(c.in.data()),
                                int32_t(c.in.size())),
                  1);
        EXPECT_EQ(std::string(s.c_str()), ">" + c.out);
    }
    /* Output stops at the string's capacity and reports it. */
    bounded_string full;
    std::string big(5000, 'x');
    // 5000 bytes need 1667 groups of four, or 6668 characters, more than the string holds. What
    // fits is kept and the return value is 0.
    EXPECT_EQ(base64_append(full, big.c_str()), 0);
    EXPECT_EQ(full.length, BOUNDED_STRING_MAX);
}

TEST(HttpWriter, ServerAnswers) {
    processor p;
    ASSERT_EQ(p.send_response_400(nullptr), 1);
    EXPECT_EQ(p.must_close, 1);
    EXPECT_EQ(p.close_after_tx, 1);
    EXPECT_EQ(drain(p),
              "HTTP/1.1 400 Bad request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");

    processor q;
    ASSERT_EQ(q.send_response_100(), 1);
    EXPECT_EQ(drain(q), "HTTP/1.1 100 continue\r\nContent-Length: 0\r\n\r\n");
    EXPECT_EQ(q.close_after_tx, 0);

    processor r; /* after an HTTP/1.0 request */
    // Stands in for a parsed request. The answer still names HTTP/1.1, but the older peer makes it
    // announce a close.
    r.http_version_code = HTTP_VERSION_1_0;
    ASSERT_EQ(r.send_response_100(), 1);
    EXPECT_EQ(r.close_after_tx, 1);
    EXPECT_EQ(drain(r), "HTTP/1.1 100 continue\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
}

int closes = 0;
void count_close(processor *, void *) {
    closes++;
}

TEST(HttpWriter, DrainedQueueWithCloseAfterTxClosesOnce) {
    processor p;
    p.callback_close_connection = count_close;
    closes = 0;
    p.send_response_400("Bad Request");
    char buf[4096];
    EXPECT_GT(p.read_tx_data(buf, sizeof buf), 0);
    // The read that hands out the last bytes must not close, as the caller still has to send them.
    // The close comes with the next read, which finds the queue empty.
    EXPECT_EQ(closes, 0);
    EXPECT_EQ(p.read_tx_data(buf, sizeof buf), 0);
    EXPECT_EQ(p.read_tx_data(buf, sizeof buf), 0);
    EXPECT_EQ(closes, 1);
    // A buffer without room gives -1, distinct from the 0 of an empty queue.
    EXPECT_EQ(p.read_tx_data(buf, 0), -1);
}

/* Hands out `body` in portions of at most `step`, then -1. */
struct body_source {
    std::string body;
    size_t pos = 0;
    int32_t step = 1 << 30;
    int32_t after_end = -1;
    // Records the max of each call, so a test can check how much the processor asked for and how
    // often.
    std::vector<int32_t> maxima;
};

int32_t give_body(processor *, void *u, char *buffer, int32_t max) {
    body_source *s = static_cast<body_source *>(u);
    s->maxima.push_back(max);
    if (s->pos >= s->body.size())
        return s->after_end;
    // The smallest of offer, step and rest wins: "hello world" with step 6 goes out as 6 bytes,
    // then 5.
    int32_t n = std::min<int32_t>(std::min(max, s->step), int32_t(s->body.size() - s->pos));
    memcpy(buffer, s->body.data() + s->pos, size_t(n));
    s->pos += size_t(n);
    return n;
}

TEST(HttpWriter, ChunkedBodyOfKnownLength) {
    processor p;
    body_source src;
    src.body = "0123456789";
    p.user_data = &src;
    p.callback_content_body_get_tx_data = give_body;
    p.allow_chunked_tx = 1;
    // The headers go into this local string, not the processor's queue, so the drain below yields
    // the body alone.
    bounded_string head;
    p.add_common_headers(head, 0, 10);
    EXPECT_STREQ(head.c_str(), "Transfer-Encoding: chunked\r\n");
    p.tx_body_remaining = 10;
    EXPECT_EQ(drain(p), "a\r\n0123456789\r\n0\r\n\r\n");
    EXPECT_EQ(p.tx_body_remaining, 0);
    // A single call: once the count reaches zero the closing chunk follows without asking the
    // callback again.
    EXPECT_EQ(src.maxima, std::vector<int32_t>{10});
}

TEST(HttpWriter, ChunkedBodyOfUnknownLengthEndsAtMinusOne) {
    processor p;
    body_source src;
    src.body = std::string(9000, 'z');
    p.user_data = &src;
    p.callback_content_body_get_tx_data = give_body;
    p.allow_chunked_tx = 1;
    bounded_string head;
    p.add_common_headers(head, 0, -1);
    EXPECT_STREQ(head.c_str(), "Transfer-Encoding: chunked\r\nConnection: close\r\n");
    // -1 means unknown length, so the body runs until the callback itself returns -1.
    p.tx_body_remaining = -1;
    // Chunk sizes are hexadecimal: 2000 is 8192 and 328 is 808, together the 9000 bytes.
    EXPECT_EQ(drain(p), "2000\r\n" + std::string(8192, 'z') + "\r\n" + "328\r\n" +
                            std::string(808, 'z') + "\r\n0\r\n\r\n");
}

TEST(HttpWriter, PlainBodyAndItsFailures) {
    {
        processor p; /* a known length without chunks, pulled in two portions */
        body_source src;
        src.body = "hello world";
        src.step = 6;
        p.user_data = &src;
        p.callback_content_body_get_tx_data = give_body;
        bounded_string head;
        p.add_common_headers(head, 0, 11);
        EXPECT_STREQ(head.c_str(), "Content-Length: 11\r\n");
        p.tx_body_remaining = 11;
        EXPECT_EQ(drain(p), "hello world");
        // The second offer is the announced length minus what was delivered, 11 - 6 = 5, so the
        // callback cannot overrun Content-Length.
        EXPECT_EQ(src.maxima, (std::vector<int32_t>{11, 5}));
    }
    {
        processor p; /* the body ends before its announced length */
        body_source src;
        src.body = "abc";
        p.user_data = &src;
        p.callback_content_body_get_tx_data = give_body;
        p.tx_body_remaining = 5;
        char buf[16];
        // Three bytes arrive, then -1 while two are still owed. With a known length that is a
        // failure, not an end.
        EXPECT_EQ(p.read_tx_data(buf, sizeof buf), -1);
    }
    {
        processor p; /* the callback claims more than it was offered */
        body_source src;
        src.body = std::string(100, 'q');
        p.user_data = &src;
        p.callback_content_body_get_tx_data = [](processor *, void *, char *, int32_t max) {
            return max + 1;
        };
        p.tx_body_remaining = 50;
        char buf[16];
        // The returned count must be checked against the offer before use, since it would
        // otherwise cover bytes the callback never wrote.
        EXPECT_EQ(p.read_tx_data(buf, sizeof buf), -1);
    }
    {
        processor p; /* failure code from the callback */
        p.callback_content_body_get_tx_data = [](processor *, void *, char *, int32_t) {
            return int32_t(-2);
        };
        // With unknown length -1 would be a normal end, so this case shows that -2 is kept apart
        // from it.
        p.tx_body_remaining = -1;
        char buf[16];
        EXPECT_EQ(p.read_tx_data(buf, sizeof buf), -1);
    }
    {
        processor p; /* no callback at all */
        p.tx_body_remaining = 3;
        captured_stdout out;
        char buf[16];
        EXPECT_EQ(p.read_tx_data(buf, sizeof buf), -1);
        EXPECT_EQ(out.text(), "Error in qerl_http_data_processor_oline::fill_content_body(), tx "
                              "callback function was NULL.\n");
    }
}

TEST(HttpWriter, OverlongHeadIsCutAtCapacity) {
    processor p;
    std::string path = "/" + std::string(7000, 'p');
    ASSERT_EQ(p.start_http_GET("h", path.c_str()), 1);
    std::string head = drain(p);
    // The request line alone exceeds the capacity, so the cut falls inside the path and no header
    // line follows.
    EXPECT_EQ(head.size(), size_t(BOUNDED_STRING_MAX));
    EXPECT_EQ(head.substr(0, 6), "GET /p");
}

} // namespace
