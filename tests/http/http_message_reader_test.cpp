/*
 * The HTTP reader, both sides. The table drives the processor with whole
 * messages, with every two-way split and with one byte per call, and checks
 * that each way yields the expected callbacks with the expected arguments
 * (body portions merged, since only their sizes may differ), the expected
 * final result and the expected output queued by the server side.
 */
#include "http/http_data_processor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/diag.h"
#include "tests/common/test_util.h"

namespace {

typedef qerl_http_data_processor_oline processor;

/* Hides diagnostics for the scope; the protocol warnings are expected. */
struct quiet_diag {
    // The member initializer runs before the constructor body, so saved holds the mask from before
    // the change. The destructor puts back that value rather than a fixed one, which lets these
    // scopes nest.
    int32_t saved = diag_mask;
    quiet_diag() { diag_set_mask(0x1ff); }
    ~quiet_diag() { diag_set_mask(saved); }
};

// Log of the callbacks in the order they ran, plus the value each of the three int32_t callbacks
// hands back. The default 1 lets the processor go on; a test sets one of them to 0 to refuse at
// that point.
struct recorder {
    std::vector<std::string> events;
    int32_t received_result = 1;
    int32_t data_result = 1;
    int32_t complete_result = 1;
};

// Plain cast without a check: user_data has to point to a recorder while one of the callbacks
// below is in place.
recorder *rec(void *u) {
    return static_cast<recorder *>(u);
}

// Turns the processor's parsed fields into one string, so that a test compares a whole head at
// once. A status code above zero marks a response; otherwise the request fields are printed. The
// wording must match the expected strings in the tables exactly; len=-1 stands there for a head
// without Content-Length.
int32_t on_received(processor *p, void *u) {
    char text[1200];
    if (p->status_code > 0)
        snprintf(text, sizeof text, "msg %d '%s' len=%d chunked=%d v=%d type=%d", p->status_code,
                 p->reason, p->content_length, p->rx_chunked, p->http_version_code,
                 p->content_type_code);
    else
        snprintf(text, sizeof text, "req %s host='%s' path='%s' query='%s' len=%d v=%d",
                 p->rx_method, p->host, p->path, p->query, p->content_length, p->http_version_code);
    rec(u)->events.push_back(text);
    return rec(u)->received_result;
}

// Merges neighbouring body portions into one event, because their sizes depend on how the input
// was cut. If "hello" arrives as "he" and "llo", the first call makes "data he" and the second
// extends it to "data hello". An event in between, such as "complete", makes the next body start
// its own entry.
int32_t on_data(processor *, void *u, const char *bytes, int32_t count) {
    std::vector<std::string> &e = rec(u)->events;
    // An empty portion would leave no trace in the merged event, so it has to be caught here.
    EXPECT_GT(count, 0);
    if (e.empty() || e.back().compare(0, 5, "data ") != 0)
        e.push_back("data ");
    e.back().append(bytes, size_t(count));
    return rec(u)->data_result;
}

// The event is logged before the result is returned, as in the other callbacks, so a refusing
// callback still shows up in the log.
int32_t on_complete(processor *, void *u) {
    rec(u)->events.push_back("complete");
    return rec(u)->complete_result;
}

void on_close(processor *, void *u) {
    rec(u)->events.push_back("close");
}

// The processor gets just the address of r, so the recorder must stay alive while p is fed or
// drained: both can run callbacks.
void install(processor &p, recorder &r) {
    p.user_data = &r;
    p.callback_message_received = on_received;
    p.callback_content_data_received = on_data;
    p.callback_message_complete = on_complete;
    p.callback_close_connection = on_close;
}

// Who reads, and after what kind of request: a plain GET, a GET with must_close set, a request
// recorded as HEAD, or a server awaiting requests.
enum side { CLIENT, CLIENT_CLOSE, CLIENT_HEAD, SERVER };

/* A processor in the state in which the case's input arrives. */
void prepare(processor &p, side s) {
    // A fresh processor already awaits a request, so the server side needs no setup.
    if (s == SERVER)
        return;
    // Set before the request is started. With this flag the close callback is expected after the
    // complete response, although the response itself has no Connection line.
    p.must_close = s == CLIENT_CLOSE;
    ASSERT_EQ(p.start_http_GET("host", "/f"), 1);
    char sink[8192];
    // Empties the queue of the GET itself. Otherwise its text would turn up in the tx that run()
    // collects, and the client cases, which expect an empty tx, would fail.
    while (p.read_tx_data(sink, sizeof sink) > 0) {
    }
    // A GET has really gone out; overwriting the recorded method is enough to make the reader take
    // the next response as the answer to HEAD, which ends with its head even when Content-Length
    // is 100.
    if (s == CLIENT_HEAD)
        snprintf(p.tx_method, sizeof p.tx_method, "HEAD");
}

// What must come out the same however the input was cut: merged events, result of the last call
// made, and the bytes queued for the peer.
struct outcome {
    std::vector<std::string> events;
    int32_t result;
    std::string tx;
};

/* Feeds the pieces in order until a call does not return 1. */
outcome run(side s, const std::string &input, const std::vector<size_t> &cuts) {
    processor p;
    recorder r;
    install(p, r);
    prepare(p, s);
    outcome o;
    o.result = 1;
    size_t start = 0;
    // One more round than there are cuts, for the piece after the last cut. With 5 bytes and the
    // cut {2}, round 0 feeds bytes 0 to 1 and round 1 feeds bytes 2 to 4; without cuts the single
    // round feeds the whole input.
    for (size_t i = 0; i <= cuts.size() && o.result == 1; i++) {
        size_t end = i < cuts.size() ? cuts[i] : input.size();
        // A call with count 0 returns -1, so an empty piece has to be skipped or it would look
        // like a failure of the reader.
        if (end > start)
            o.result = p.process_received_data(input.data() + start, int32_t(end - start));
        start = end;
    }
    char buf[8192];
    int32_t n;
    // Ends on 0 for an empty queue as well as on -1 for a failed processor, so it can run after
    // any result.
    while ((n = p.read_tx_data(buf, sizeof buf)) > 0)
        o.tx.append(buf, size_t(n));
    // Copied after the drain on purpose: after a 400 the close callback runs when the answer has
    // been read out, and an earlier copy would miss that event.
    o.events = r.events;
    return o;
}

// One row of the table. The result is 1 when the reader wants more input, 0 when a server has
// answered with 400, and -1 when the processor has failed. Empty events with -1 mean that the head
// was refused before the message callback.
struct reader_case {
    const char *name;
    side s;
    std::string input;
    std::vector<std::string> events;
    int32_t result;
    std::string tx;
};

// 26 letters, sent below as a chunk of hex size 1a (16 + 10). This string and the two after it
// must stay above the table, whose rows copy them during initialization in order of definition.
const std::string chunk26 = "abcdefghijklmnopqrstuvwxyz";
const std::string continue_100 = "HTTP/1.1 100 continue\r\nContent-Length: 0\r\n\r\n";
// Must match byte for byte what the server side queues when it refuses a request.
const std::string bad_request =
    "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

// Some inputs sit right at a limit. Content-Length 4294967301 is 2^32 + 5, so a 32-bit wrap would
// give 5 and neatly fit "hello". Chunk size 80000000 is 2^31, one more than an int32_t holds. A
// head ended by two bare LFs has to wait, because LF CR also counts as a line end and a CR may
// still follow. With chunked coding len still reports Content-Length, but the chunks decide where
// the body ends.
const reader_case cases[] = {
    {"length body",
     CLIENT,
     "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Type: text/plain; charset=x\r\n\r\nhello",
     {"msg 200 'OK' len=5 chunked=0 v=11 type=1", "data hello", "complete"},
     1,
     ""},
    {"connection close line closes",
     CLIENT,
     "HTTP/1.1 200 OK\r\nConnection: keep-alive, close\r\nContent-Length: 5\r\n\r\nhello",
     {"msg 200 'OK' len=5 chunked=0 v=11 type=0", "data hello", "complete", "close"},
     1,
     ""},
    {"request that asked to close, extra CRLF skipped",
     CLIENT_CLOSE,
     "HTTP/1.1 200 Fine thanks\r\nContent-Length: 5\r\n\r\nhello\r\n",
     {"msg 200 'Fine thanks' len=5 chunked=0 v=11 type=0", "data hello", "complete", "close"},
     1,
     ""},
    {"chunked in one block",
     CLIENT_CLOSE,
     "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
     {"msg 200 'OK' len=-1 chunked=1 v=11 type=0", "data hello", "complete", "close"},
     1,
     ""},
    {"chunk extensions, hex sizes, Content-Length ignored",
     CLIENT,
     "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nTransfer-Encoding: Chunked\r\n\r\n1a;name=value\r\n" +
         chunk26 + "\r\n  0003 \r\nxyz\r\n0;last\r\n\r\n",
     {"msg 200 'OK' len=3 chunked=1 v=11 type=0", "data " + chunk26 + "xyz", "complete"},
     1,
     ""},
    {"the last transfer coding frames the body",
     CLIENT,
     "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n5\r\nhello",
     {"msg 200 'OK' len=-1 chunked=1 v=11 type=0", "data hello"},
     1,
     ""},
    /* Codings that do not end in chunked leave no framing to trust: reading
     * them raw to the close would take a cut body as whole. */
    {"transfer coding gzip alone is refused",
     CLIENT,
     "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\nContent-Length: 5\r\n\r\nhello",
     {},
     -1,
     ""},
    {"chunked before another coding is refused",
     CLIENT,
     "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked, gzip\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
     {},
     -1,
     ""},
    {"a later Transfer-Encoding line adds the last coding",
     CLIENT,
     "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: br\r\n\r\n5\r\nhello",
     {},
     -1,
     ""},
    {"identity coding leaves Content-Length framing",
     CLIENT,
     "HTTP/1.1 200 OK\r\nTransfer-Encoding: identity\r\nContent-Length: 2\r\n\r\nok",
     {"msg 200 'OK' len=2 chunked=0 v=11 type=0", "data ok", "complete"},
     1,
     ""},
    {"length zero",
     CLIENT_CLOSE,
     "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n",
     {"msg 200 'OK' len=0 chunked=0 v=11 type=0", "complete", "close"},
     1,
     ""},
    {"204 and 304 have no body",
     CLIENT,
     "HTTP/1.1 204 No Content\r\nContent-Length: 3\r\n\r\n"
     "HTTP/1.1 304 Not Modified\r\nTransfer-Encoding: chunked\r\n\r\n",
     {"msg 204 'No Content' len=3 chunked=0 v=11 type=0", "complete",
      "msg 304 'Not Modified' len=-1 chunked=1 v=11 type=0", "complete"},
     1,
     ""},
    {"answer to HEAD has no body",
     CLIENT_HEAD,
     "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n",
     {"msg 200 'OK' len=100 chunked=0 v=11 type=0", "complete"},
     1,
     ""},
    /* Interim responses are the client's own business: the user sees only
     * the final response. */
    {"interim 1xx responses are skipped",
     CLIENT_CLOSE,
     "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </a.css>; "
     "rel=preload\r\nContent-Length: 9\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok",
     {"msg 200 'OK' len=2 chunked=0 v=11 type=0", "data ok", "complete", "close"},
     1,
     ""},
    {"eight interim responses are the most skipped",
     CLIENT,
     [] {
         std::string s;
         // Exactly as many interim heads as the limit allows; the final response after them must
         // still reach the user.
         for (int i = 0; i < HTTP_MAX_INTERIM_RESPONSES; i++)
             s += "HTTP/1.1 103 Early Hints\r\n\r\n";
         return s + "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
     }(),
     {"msg 200 'OK' len=2 chunked=0 v=11 type=0", "data ok", "complete"},
     1,
     ""},
    {"a ninth interim response fails",
     CLIENT,
     [] {
         std::string s;
         // The <= adds one head beyond the limit. The reader fails there, so the valid 200 that
         // follows produces no event.
         for (int i = 0; i <= HTTP_MAX_INTERIM_RESPONSES; i++)
             s += "HTTP/1.1 103 Early Hints\r\n\r\n";
         return s + "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
     }(),
     {},
     -1,
     ""},
    {"101 switching protocols fails",
     CLIENT,
     "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n\r\nraw frames",
     {},
     -1,
     ""},
    {"body to the end of the connection never completes",
     CLIENT_CLOSE,
     "HTTP/1.0 200 OK\r\nContent-Type: application/octet-stream\r\n\r\nabc\r\n\r\ndef",
     {"msg 200 'OK' len=-1 chunked=0 v=10 type=99", "data abc\r\n\r\ndef"},
     1,
     ""},
    {"bare LF line ends",
     CLIENT,
     "HTTP/1.1 200 OK\nContent-Length: 2\n\nhi",
     {"msg 200 'OK' len=2 chunked=0 v=11 type=0", "data hi", "complete"},
     1,
     ""},
    {"LF CR line ends",
     CLIENT,
     "HTTP/1.1 200 OK\n\rContent-Length: 2\n\r\n\rhi",
     {"msg 200 'OK' len=2 chunked=0 v=11 type=0", "data hi", "complete"},
     1,
     ""},
    {"bare CR line ends",
     CLIENT,
     "HTTP/1.1 200 OK\rContent-Length: 2\r\rhi",
     {"msg 200 'OK' len=2 chunked=0 v=11 type=0", "data hi", "complete"},
     1,
     ""},
    {"head ended by two bare LFs waits for the next byte",
     CLIENT,
     "HTTP/1.1 200 OK\nContent-Length: 0\n\n",
     {},
     1,
     ""},
    {"two responses in one block",
     CLIENT,
     "HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nA"
     "HTTP/1.1 404 Not Found\r\nContent-Length: 2\r\n\r\nBC",
     {"msg 200 'OK' len=1 chunked=0 v=11 type=0", "data A", "complete",
      "msg 404 'Not Found' len=2 chunked=0 v=11 type=0", "data BC", "complete"},
     1,
     ""},
    {"Content-Length 12abc is 12, a line without space after the colon is no header",
     CLIENT,
     "HTTP/1.1 200 OK\r\nContent-Length:9\r\nContent-Length: 12abc\r\n\r\n0123456789ab",
     {"msg 200 'OK' len=12 chunked=0 v=11 type=0", "data 0123456789ab", "complete"},
     1,
     ""},
    {"versions: 0.9 counts as 0, 2 and 1.2 as 20",
     CLIENT,
     "HTTP/0.9 200 a\r\nContent-Length: 0\r\n\r\nHTTP/2 200 b\r\nContent-Length: 0\r\n\r\n"
     "HTTP/1.2 200 c\r\nContent-Length: 0\r\n\r\n",
     {"msg 200 'a' len=0 chunked=0 v=0 type=0", "complete",
      "msg 200 'b' len=0 chunked=0 v=20 type=0", "complete",
      "msg 200 'c' len=0 chunked=0 v=20 type=0", "complete"},
     1,
     ""},
    {"valueless Content-Type and Connection are ignored by a client",
     CLIENT,
     "HTTP/1.1 200 OK\r\nContent-Type:\r\nConnection: \r\nContent-Length: 1\r\n\r\nx",
     {"msg 200 'OK' len=1 chunked=0 v=11 type=0", "data x", "complete"},
     1,
     ""},
    {"negative Content-Length is fatal",
     CLIENT,
     "HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n",
     {},
     -1,
     ""},
    {"non-numeric Content-Length is fatal",
     CLIENT,
     "HTTP/1.1 200 OK\r\nContent-Length: abc\r\n\r\n",
     {},
     -1,
     ""},
    {"Content-Length without value is fatal",
     CLIENT,
     "HTTP/1.1 200 OK\r\nContent-Length:\r\n\r\n",
     {},
     -1,
     ""},
    {"Content-Length beyond 32 bits is fatal",
     CLIENT,
     "HTTP/1.1 200 OK\r\nContent-Length: 4294967301\r\n\r\nhello",
     {},
     -1,
     ""},
    {"empty reason phrase after a blank",
     CLIENT,
     "HTTP/1.1 200 \r\nContent-Length: 2\r\n\r\nok",
     {"msg 200 '' len=2 chunked=0 v=11 type=0", "data ok", "complete"},
     1,
     ""},
    {"no reason phrase and no blank",
     CLIENT,
     "HTTP/1.1 204\r\n\r\nHTTP/1.1 200 \t \r\nContent-Length: 1\r\n\r\nz",
     {"msg 204 '' len=-1 chunked=0 v=11 type=0", "complete",
      "msg 200 '' len=1 chunked=0 v=11 type=0", "data z", "complete"},
     1,
     ""},
    {"status line without a status code is fatal", CLIENT, "HTTP/1.1\r\n\r\n", {}, -1, ""},
    {"status zero is fatal", CLIENT, "HTTP/1.1 000 Nothing\r\n\r\n", {}, -1, ""},
    {"a request where a response is awaited is fatal",
     CLIENT,
     "GET / HTTP/1.1\r\n\r\n",
     {},
     -1,
     ""},
    {"data after a chunk must be followed by an empty line",
     CLIENT,
     "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhelloX\r\n0\r\n\r\n",
     {"msg 200 'OK' len=-1 chunked=1 v=11 type=0", "data hello"},
     -1,
     ""},
    {"unreadable chunk size",
     CLIENT,
     "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nhello\r\n",
     {"msg 200 'OK' len=-1 chunked=1 v=11 type=0"},
     -1,
     ""},
    {"chunk size beyond 31 bits",
     CLIENT,
     "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n80000000\r\nhello\r\n",
     {"msg 200 'OK' len=-1 chunked=1 v=11 type=0"},
     -1,
     ""},
    {"empty chunk size line",
     CLIENT,
     "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n\r\n5\r\nhello\r\n",
     {"msg 200 'OK' len=-1 chunked=1 v=11 type=0"},
     -1,
     ""},

    {"origin-form request",
     SERVER,
     "\r\nGET //a/b?x=1 HTTP/1.1\r\nHost: example\r\nX-Other: y\r\n\r\n",
     {"req GET host='example' path='a/b' query='x=1' len=-1 v=11", "complete"},
     1,
     ""},
    {"absolute-form request with matching Host",
     SERVER,
     "GET http://example.org/p/q HTTP/1.0\r\nHost: example.org\r\n\r\n",
     {"req GET host='example.org' path='p/q' query='' len=-1 v=10", "complete"},
     1,
     ""},
    {"POST of 1.1 gets 100 continue before the message callback",
     SERVER,
     "POST /x HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc",
     {"req POST host='' path='x' query='' len=3 v=11", "data abc", "complete"},
     1,
     continue_100},
    {"Expect 100-continue with parameters on a GET",
     SERVER,
     "GET /x HTTP/1.1\r\nExpect: foo 100-Continue;a=b\r\n\r\n",
     {"req GET host='' path='x' query='' len=-1 v=11", "complete"},
     1,
     continue_100},
    {"POST of 1.0 gets no 100",
     SERVER,
     "POST /x HTTP/1.0\r\nContent-Length: 1\r\n\r\nz",
     {"req POST host='' path='x' query='' len=1 v=10", "data z", "complete"},
     1,
     ""},
    {"request with a chunked body",
     SERVER,
     "PUT /u HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nab\r\n0\r\n\r\n",
     {"req PUT host='' path='u' query='' len=-1 v=11", "data ab", "complete"},
     1,
     continue_100},
    {"Expect without 100-continue is answered with 400 and the rest swallowed",
     SERVER,
     "GET /x HTTP/1.1\r\nExpect: something\r\n\r\nGET /y HTTP/1.1\r\n\r\n",
     {"close"},
     0,
     bad_request},
    {"Host differing from the target is answered with 400",
     SERVER,
     "GET http://a.example/p HTTP/1.1\r\nHost: b.example\r\n\r\n",
     {"close"},
     0,
     bad_request},
    {"empty Host is answered with 400",
     SERVER,
     "GET /p HTTP/1.1\r\nHost:\r\n\r\n",
     {"close"},
     0,
     bad_request},
    {"bad Content-Length is answered with 400",
     SERVER,
     "POST /p HTTP/1.1\r\nContent-Length: x\r\n\r\n",
     {"close"},
     0,
     bad_request},
    {"request line without version is answered with 400",
     SERVER,
     "GET /p\r\n\r\n",
     {"close"},
     0,
     bad_request},
    {"a response where a request is awaited is fatal",
     SERVER,
     "HTTP/1.1 200 OK\r\n\r\n",
     {},
     -1,
     ""},
};

// GoogleTest finds this by argument-dependent lookup when it prints a parameter. Without it a
// failure would show the raw bytes of the struct instead of the case name.
void PrintTo(const reader_case &c, std::ostream *os) {
    *os << c.name;
}

class ReaderTable : public ::testing::TestWithParam<reader_case> {};

// Runs one row in three ways, with a new processor for each run. An input of n bytes takes n + 1
// runs: one whole, n - 1 with a single cut, and one bytewise. This catches state that the reader
// loses between two calls, for example between the CR and the LF of a line end.
TEST_P(ReaderTable, WholeSplitAndBytewiseGiveTheSameCallbacks) {
    const reader_case &c = GetParam();
    quiet_diag quiet;
    outcome whole = run(c.s, c.input, {});
    EXPECT_EQ(whole.events, c.events);
    EXPECT_EQ(whole.result, c.result);
    EXPECT_EQ(whole.tx, c.tx);

    // From 1 to size - 1, so that both pieces hold at least one byte. The checks inside are
    // ASSERTs: the first bad cut ends the test instead of repeating the same failure for the cuts
    // after it.
    for (size_t cut = 1; cut < c.input.size(); cut++) {
        outcome split = run(c.s, c.input, {cut});
        ASSERT_EQ(split.events, c.events) << "split at " << cut;
        ASSERT_EQ(split.result, c.result) << "split at " << cut;
        ASSERT_EQ(split.tx, c.tx) << "split at " << cut;
    }
    // Cuts after each byte but the last: 4 bytes give {1, 2, 3}, which run() turns into four calls
    // of one byte.
    std::vector<size_t> every;
    for (size_t i = 1; i < c.input.size(); i++)
        every.push_back(i);
    outcome bytewise = run(c.s, c.input, every);
    EXPECT_EQ(bytewise.events, c.events);
    EXPECT_EQ(bytewise.result, c.result);
    EXPECT_EQ(bytewise.tx, c.tx);
}

// GoogleTest accepts only letters, digits and underscores here and wants distinct names. Other
// characters become underscores, which could make two names equal, so the index is appended:
// "length body" at index 0 becomes "length_body_0".
std::string case_name(const ::testing::TestParamInfo<reader_case> &info) {
    std::string n;
    // The cast to unsigned char in the loop matters because isalnum is undefined for negative
    // values other than EOF.
    for (const char *p = info.param.name; *p != '\0'; p++)
        n += isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
    return n + "_" + std::to_string(info.index);
}

INSTANTIATE_TEST_SUITE_P(Messages, ReaderTable, ::testing::ValuesIn(cases), case_name);

TEST(HttpReader, BodyArrivesInLargeRunsNotBytes) {
    processor p;
    recorder r;
    install(p, r);
    prepare(p, CLIENT);
    std::vector<int32_t> portions;
    // Records the size of each portion, which on_data hides by merging. A lambda without captures
    // converts to the plain function pointer of the slot, so the vector has to come in through
    // user_data.
    p.callback_content_data_received = [](processor *, void *u, const char *, int32_t n) {
        static_cast<std::vector<int32_t> *>(u)->push_back(n);
        return int32_t(1);
    };
    p.user_data = &portions;
    // on_received and on_complete would cast user_data to a recorder, but it now points to the
    // vector; hence both are replaced as well.
    p.callback_message_received = [](processor *, void *) { return int32_t(1); };
    p.callback_message_complete = [](processor *, void *) { return int32_t(1); };
    std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 20000\r\n\r\n";
    // Fills the first block to 8192 bytes in total. The head takes 42 of them, which leaves 8150
    // bytes of body.
    std::string block = head + std::string(8192 - head.size(), 'a');
    ASSERT_EQ(p.process_received_data(block.data(), int32_t(block.size())), 1);
    // 20000 - 8150 = 11850 bytes finish the body, and 10 more follow. Those must not be delivered
    // as body; they have no line end, so the reader just keeps waiting and still returns 1.
    std::string rest(20000 - (8192 - head.size()) + 10, 'b'); /* 10 bytes past the body */
    ASSERT_EQ(p.process_received_data(rest.data(), int32_t(rest.size())), 1);
    // One portion for each call: 8150, then 11850.
    ASSERT_EQ(portions.size(), 2u);
    EXPECT_EQ(portions[0], int32_t(8192 - head.size()));
    EXPECT_EQ(portions[0] + portions[1], 20000);
}

// A callback that returns 0 and a needed callback that is missing both have to fail the processor.
// The expected events show how far it got: a refusing callback is still logged, a missing one
// leaves the log ending just before it.
TEST(HttpReader, CallbackRefusalsAndMissingSlotsFail) {
    const std::string response = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
    struct variant {
        const char *name;
        int which; /* 0 received returns 0, 1 data returns 0, 2 complete returns 0,
                      3 no data slot, 4 no received slot */
        std::vector<std::string> events;
    } variants[] = {
        {"received refuses", 0, {"msg 200 'OK' len=2 chunked=0 v=11 type=0"}},
        {"data refuses", 1, {"msg 200 'OK' len=2 chunked=0 v=11 type=0", "data ok"}},
        {"complete refuses",
         2,
         {"msg 200 'OK' len=2 chunked=0 v=11 type=0", "data ok", "complete"}},
        {"no data slot", 3, {"msg 200 'OK' len=2 chunked=0 v=11 type=0"}},
        {"no received slot", 4, {}},
    };
    for (const variant &v : variants) {
        processor p;
        recorder r;
        install(p, r);
        // Before the changes below, so that sending the request runs with all the slots filled.
        prepare(p, CLIENT);
        if (v.which == 0)
            r.received_result = 0;
        if (v.which == 1)
            r.data_result = 0;
        if (v.which == 2)
            r.complete_result = 0;
        if (v.which == 3)
            p.callback_content_data_received = nullptr;
        if (v.which == 4)
            p.callback_message_received = nullptr;
        EXPECT_EQ(p.process_received_data(response.data(), int32_t(response.size())), -1) << v.name;
        EXPECT_EQ(r.events, v.events) << v.name;
        // Failure is final: later input and later reads of the output both return -1, although the
        // byte fed next would be acceptable on its own.
        EXPECT_EQ(p.failed, 1) << v.name;
        /* A failed processor stays failed. */
        EXPECT_EQ(p.process_received_data("x", 1), -1) << v.name;
        char buf[16];
        EXPECT_EQ(p.read_tx_data(buf, sizeof buf), -1) << v.name;
    }
}

// The pointer is valid in both calls, so it is the count that gets refused. Callers have to leave
// out empty reads, as run() does.
TEST(HttpReader, EmptyInputIsRefused) {
    processor p;
    EXPECT_EQ(p.process_received_data("x", 0), -1);
    EXPECT_EQ(p.process_received_data("x", -3), -1);
}

TEST(HttpReader, OverlongHeaderLineIsCutAndItsRestDropped) {
    processor p;
    recorder r;
    install(p, r);
    prepare(p, CLIENT);
    // With "HTTP/1.1 200 " in front the first line has 7013 bytes, more than the line buffer
    // holds. One place of HTTP_LINE_SIZE and of HTTP_REASON_SIZE goes to the terminator, hence the
    // two - 1 in the checks.
    std::string reason(7000, 'r');
    std::string head = "HTTP/1.1 200 " + reason + "\r\nContent-Length: 1\r\n\r\nz";
    ASSERT_EQ(p.process_received_data(head.data(), int32_t(head.size())), 1);
    ASSERT_EQ(r.events.size(), 3u);
    EXPECT_EQ(p.first_line.length, HTTP_LINE_SIZE - 1);
    EXPECT_EQ(std::string(p.reason), std::string(HTTP_REASON_SIZE - 1, 'r'));
    // Shows that the dropped rest was not read as a further line: Content-Length after it still
    // took effect and framed the one body byte.
    EXPECT_EQ(r.events[1], "data z");
}

/* Feeds input in blocks of 4096 bytes until a call does not return 1. */
int32_t feed_blocks(processor &p, const std::string &input) {
    int32_t result = 1;
    // The last block may be shorter: 5000 bytes go in as 4096 and 904. Empty input makes no call
    // and returns 1.
    for (size_t at = 0; at < input.size() && result == 1; at += 4096) {
        size_t n = std::min<size_t>(4096, input.size() - at);
        result = p.process_received_data(input.data() + at, int32_t(n));
    }
    return result;
}

/* A peer that never ends its head or a chunk-size line is cut off at the
 * bounds; a head or line just inside them still works. */
TEST(HttpReader, HeadAndChunkLineBounds) {
    std::string filler_lines;
    for (int i = 0; i < HTTP_HEAD_MAX_LINES - 2; i++)
        filler_lines += "X-Line: a\r\n"; /* with the status and empty line: the most lines */
    // Leaves 100 bytes of the head bound for the rest. The long 204 head adds 29 (17 for the
    // status line, 8 for "X-Long: ", 4 for the line ends) and so stays 71 below the bound; the
    // endless response adds 25 and another 200 and goes 125 beyond it.
    std::string long_value(HTTP_HEAD_MAX_BYTES - 100, 'v');
    // The inner chunk line "2;" plus HTTP_CHUNK_LINE_MAX_BYTES - 8 fillers plus CRLF is 4 bytes
    // under its bound; the endless one passes it by 2. Event counts: a 204 gives message and
    // complete, the good chunked response adds data, and the endless extension fails after the
    // message callback.
    struct bound_case {
        const char *name;
        side s;
        std::string input;
        int32_t result;
        size_t events; /* callbacks seen */
    } bounds[] = {
        {"most lines", CLIENT, "HTTP/1.1 204 OK\r\n" + filler_lines + "\r\n", 1, 2},
        {"one line too many", CLIENT, "HTTP/1.1 200 OK\r\n" + filler_lines + "X-Line: b\r\n\r\n",
         -1, 0},
        {"long head inside the bound", CLIENT,
         "HTTP/1.1 204 OK\r\nX-Long: " + long_value + "\r\n\r\n", 1, 2},
        {"endless header line", CLIENT,
         "HTTP/1.1 200 OK\r\nX-Long: " + long_value + std::string(200, 'w'), -1, 0},
        {"endless head from a client makes the server answer 400", SERVER,
         "GET / HTTP/1.1\r\nX-Long: " + long_value + std::string(200, 'w'), 0, 0},
        {"chunk-size line inside the bound", CLIENT,
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2;" +
             std::string(HTTP_CHUNK_LINE_MAX_BYTES - 8, 'e') + "\r\nok\r\n0\r\n\r\n",
         1, 3},
        {"endless chunk extension", CLIENT,
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2;" +
             std::string(HTTP_CHUNK_LINE_MAX_BYTES, 'e'),
         -1, 1},
    };
    for (const bound_case &b : bounds) {
        SCOPED_TRACE(b.name);
        quiet_diag quiet;
        processor p;
        recorder r;
        install(p, r);
        prepare(p, b.s);
        EXPECT_EQ(feed_blocks(p, b.input), b.result);
        // Counted before the output is read, unlike in run(). The close that follows a 400 has not
        // happened yet, which is why the server row expects 0 events.
        EXPECT_EQ(r.events.size(), b.events);
        if (b.s == SERVER) {
            char tx[512];
            int32_t n = p.read_tx_data(tx, sizeof tx);
            ASSERT_GT(n, 0);
            // rfind from position 0 can match only at the start, so this tests for the prefix.
            EXPECT_EQ(std::string(tx, size_t(n)).rfind("HTTP/1.1 400", 0), 0u);
        }
    }
}

/* A client keeps no cookie a server sends; a server keeps at most 64 per
 * connection, however many a request carries. */
TEST(HttpReader, CookieLinesAreIgnoredByAClientAndCappedForAServer) {
    // 200 cookies in one line, and the line is sent twice below, so the server sees 400 pairs. The
    // cap therefore has to hold across lines and not just within one.
    std::string pairs = "Cookie: ";
    for (int i = 0; i < 200; i++)
        pairs += "k" + std::to_string(i) + "=v; ";
    for (side s : {CLIENT, SERVER}) {
        processor p;
        recorder r;
        install(p, r);
        prepare(p, s);
        std::string input = (s == SERVER ? "GET / HTTP/1.1\r\n" : "HTTP/1.1 204 OK\r\n") + pairs +
                            "\r\n" + pairs + "\r\n\r\n";
        EXPECT_EQ(p.process_received_data(input.data(), int32_t(input.size())), 1);
        int records = 0;
        // Counts the linked list after the message is complete; for the client the list must be
        // empty.
        for (const qerl_http_cookie *c = p.rx_cookies; c != nullptr; c = c->next)
            records++;
        EXPECT_EQ(records, s == SERVER ? HTTP_COOKIE_MAX_RECORDS : 0);
    }
}

/* One warning per Connection line, however many odd tokens it holds; and a
 * line's control bytes are shown escaped, never sent to the terminal. */
TEST(HttpReader, ConnectionWarningsAreOnePerLineAndEscaped) {
    std::string tokens;
    // Two bytes a round, so it stops at exactly 6000 bytes, or 3000 odd tokens in a single line.
    while (tokens.size() < 6000)
        tokens += "x,";
    processor p;
    recorder r;
    install(p, r);
    prepare(p, CLIENT);
    // Created after prepare(), so that it holds just what is printed while the response is read.
    captured_stdout out;
    std::string input = "HTTP/1.1 204 OK\r\nConnection: " + tokens +
                        "\r\nConnection: \x1b]0;owned\x07\x1b[2J\r\n\r\n";
    EXPECT_EQ(p.process_received_data(input.data(), int32_t(input.size())), 1);
    std::string printed = out.text();
    size_t warnings = 0;
    // The at++ steps past the start of the last match; without it find would return the same place
    // again and the loop would not end.
    for (size_t at = 0; (at = printed.find("questionable Connection", at)) != std::string::npos;
         at++)
        warnings++;
    // Two Connection lines, two warnings: the 3000 tokens of the first line count once.
    EXPECT_EQ(warnings, 2u);
    EXPECT_EQ(printed.find('\x1b'), std::string::npos);
    EXPECT_EQ(printed.find('\x07'), std::string::npos);
    // The doubled backslashes expect four visible characters, such as \x1B, in place of the one
    // control byte. The hex digits are printed in upper case although the input spells them in
    // lower case.
    EXPECT_NE(printed.find("Connection: \\x1B]0;owned\\x07\\x1B[2J\n"), std::string::npos)
        << printed;
}

// Compares the entire output, so a second warning or a differing word fails too. Most inputs stop
// right after the bad line, before the head ends, which shows that the warning comes with the line
// itself. Diagnostics must stay enabled here, so there is no quiet_diag.
TEST(HttpReader, WarningsNameTheOffendingLine) {
    struct warning_case {
        side s;
        std::string input;
        std::string warning;
    } warnings[] = {
        {CLIENT, "HTTP/1.1 abc OK\r\n",
         "Warning in qerl_http_data_processor_oline::header_line_parse(), failed to parse "
         "response line 'HTTP/1.1 abc OK'.\n"},
        {CLIENT, "HTTP/1.1 200 OK\r\nContent-Length: -4\r\n",
         "Warning in qerl_http_data_processor_oline::header_line_parse(), got bad content "
         "length, line: Content-Length: -4\n"},
        {CLIENT, "HTTP/1.1 200 OK\r\nConnection: close, upgrade\r\n",
         "Warning in qerl_http_data_processor_oline::header_line_parse(), got questionable "
         "Connection: line: Connection: close, upgrade\n"},
        {CLIENT, "HTTP/1.1 200 OK\r\nTransfer-Encoding:\r\n",
         "Warning in qerl_http_data_processor_oline::header_line_parse(), got bad transfer "
         "encoding line: Transfer-Encoding:\n"},
        {SERVER, "GET / 1.1\r\n\r\n",
         "Warning in qerl_http_data_processor_oline::try_extract_http_version_number(), got bad "
         "http version '1.1'.\n"},
    };
    for (const warning_case &w : warnings) {
        processor p;
        recorder r;
        install(p, r);
        prepare(p, w.s);
        captured_stdout out;
        // The result is left unchecked, since an odd line need not be fatal: the table accepts
        // other odd header lines with just a warning or none.
        p.process_received_data(w.input.data(), int32_t(w.input.size()));
        EXPECT_EQ(out.text(), w.warning);
    }
}

TEST(HttpReader, VersionAndContentTypeCodes) {
    processor p;
    quiet_diag quiet;
    struct {
        const char *word;
        int32_t code;
    } versions[] = {{"HTTP/1.0", 10}, {"http/1.1", 11}, {"HTTP/0.9", 0},   {"HTTP/0.999999", 20},
                    {"HTTP/0.5", 0},  {"HTTP/1.2", 20}, {"HTTP/2", 20},    {"HTTP/abc", 20},
                    {"HTTP/", 20},    {"1.1", 20},      {"HTTP/-0.5", 20}, {"HTTP/1.00", 20}};
    for (auto &v : versions)
        EXPECT_EQ(p.try_extract_http_version_number(v.word), v.code) << v.word;
    struct {
        const char *value;
        int32_t code;
    } types[] = {{"text/plain", 1},
                 {"TEXT/HTML; charset=utf-8", 2},
                 {"application/x-www-form-urlencoded", 10},
                 {"application/xml\tq", 11},
                 {"application/rss+xml", 12},
                 {"application/json;x", 13},
                 {"application/jsonp", 99},
                 {"text", 99}};
    for (auto &t : types)
        EXPECT_EQ(processor::classify_content_type(t.value), t.code) << t.value;
}

// The callbacks queue no answer, so the output is empty from the start. Two reads both return 0
// and must leave exactly one close event, placed after complete.
TEST(HttpReader, ServerRequestAskingToCloseClosesOnceTheQueueDrains) {
    processor p;
    recorder r;
    install(p, r);
    std::string req = "GET / HTTP/1.1\r\nConnection: close\r\n\r\n";
    ASSERT_EQ(p.process_received_data(req.data(), int32_t(req.size())), 1);
    EXPECT_EQ(p.must_close, 1);
    EXPECT_EQ(p.close_after_tx, 1);
    char buf[64];
    EXPECT_EQ(p.read_tx_data(buf, sizeof buf), 0);
    EXPECT_EQ(p.read_tx_data(buf, sizeof buf), 0);
    std::vector<std::string> expected = {"req GET host='' path='' query='' len=-1 v=11", "complete",
                                         "close"};
    EXPECT_EQ(r.events, expected);
}

// The line has neither target nor version, so the 400 comes at its end without waiting for the
// empty line. Then the order counts: input is swallowed with result 1 while the answer is pending,
// the first read delivers the answer, the next returns 0, and from then on the processor counts as
// failed and reads return -1.
TEST(HttpReader, AfterA400TheProcessorFailsOnceTheAnswerIsOut) {
    processor p;
    recorder r;
    install(p, r);
    std::string req = "BROKEN\r\n";
    quiet_diag quiet;
    ASSERT_EQ(p.process_received_data(req.data(), int32_t(req.size())), 0);
    EXPECT_EQ(p.process_received_data("more", 4), 1); /* swallowed */
    char buf[4096];
    int32_t n = p.read_tx_data(buf, sizeof buf);
    EXPECT_EQ(std::string(buf, size_t(n)), bad_request);
    EXPECT_EQ(p.read_tx_data(buf, sizeof buf), 0);
    // Neither the message nor the complete callback ran for the refused request; the user learns
    // of it just through the close.
    EXPECT_EQ(r.events, std::vector<std::string>{"close"});
    EXPECT_EQ(p.failed, 1);
    EXPECT_EQ(p.read_tx_data(buf, sizeof buf), -1);
}

} // namespace
