/*
 * Range requests of the downloader against real peers on 127.0.0.1: nginx
 * answers "Range:" as a static server does, and the scripted server
 * (tests/common/scripted_http_server.py) answers with the faults a resume
 * must survive: a 206 for another range, another total or a short length,
 * two Content-Range lines, a cut in the head or the body, and a 200 that
 * ignores the range. Every download appends to a stream that already holds a
 * prefix, as the updater assembles a file, so a byte taken from a wrong
 * answer shows in the file.
 */
#include "http/http_downloader.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "support/diag.h"
#include "tests/common/local_servers.h"
#include "tests/common/test_util.h"

namespace {

const int64_t BODY_SIZE = 300000;
const char PREFIX[] = "kept prefix|";

std::string fixture_bytes(size_t n) {
    std::string s(n, '\0');
    uint32_t x = 2463534242u;
    for (size_t i = 0; i < n; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        s[i] = char(x & 0xff);
    }
    return s;
}

class RangeDownload : public ::testing::Test {
  protected:
    static temp_dir *root;
    static local_server *nginx;
    static local_server *scripted;
    static std::string body;

    temp_dir out;
    std::string diag;

    static void SetUpTestSuite() {
        root = new temp_dir();
        body = fixture_bytes(size_t(BODY_SIZE));
        write_file(root->file("docs/big.bin"), body);
        nginx = new local_server();
        scripted = new local_server();
        ASSERT_TRUE(nginx->start_nginx(root->file("docs"))) << nginx->error;
        ASSERT_TRUE(scripted->start_scripted(root->file("docs"), root->file("requests.log")))
            << scripted->error;
    }
    static void TearDownTestSuite() {
        delete nginx;
        delete scripted;
        delete root;
    }
    void SetUp() override { diag_set_mask(0); }

    /* Asks port for path's bytes [first, last] of total into a stream already
     * holding PREFIX; returns the download's result, *file the stream's bytes. */
    int fetch_range(qerl_http_downloader &d, int32_t port, const char *path, int64_t first,
                    int64_t last, int64_t total, std::string *file) {
        std::string name = out.file("assembled.bin");
        FILE *stream = fopen(name.c_str(), "wb");
        EXPECT_NE(stream, nullptr);
        fputs(PREFIX, stream);
        d.output_stream = stream;
        d.range_first = first;
        d.range_last = last;
        d.range_total = total;
        EXPECT_EQ(1, d.set_connection("127.0.0.1", port, 0));
        captured_stdout capture;
        int result = d.download("127.0.0.1", path);
        diag = capture.text();
        fclose(stream);
        *file = read_file(name);
        return result;
    }
};

temp_dir *RangeDownload::root = nullptr;
local_server *RangeDownload::nginx = nullptr;
local_server *RangeDownload::scripted = nullptr;
std::string RangeDownload::body;

TEST_F(RangeDownload, ExactRangeIsAppendedToTheCallersStream) {
    struct {
        const char *server;
        const char *path;
        int64_t first, last;
    } cases[] = {
        {"nginx", "/big.bin", 0, 0},
        {"nginx", "/big.bin", 12345, 200000},
        {"nginx", "/big.bin", BODY_SIZE - 1, BODY_SIZE - 1},
        {"scripted", "/range/big.bin", 270000, BODY_SIZE - 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.server) + c.path + " " + std::to_string(c.first));
        qerl_http_downloader d;
        int32_t port = std::string(c.server) == "nginx" ? nginx->port : scripted->port;
        std::string file;
        ASSERT_EQ(1, fetch_range(d, port, c.path, c.first, c.last, BODY_SIZE, &file)) << diag;
        EXPECT_EQ(file, PREFIX + body.substr(size_t(c.first), size_t(c.last - c.first + 1)));
        EXPECT_EQ(d.output_file, nullptr);
        EXPECT_EQ(d.range_ignored, 0);
        EXPECT_EQ(d.max_body_bytes, -1) << "the caller's bound is restored";
    }
    std::string log = read_file(root->file("requests.log"));
    EXPECT_NE(log.find("GET /range/big.bin HTTP/1.1\r\nHost: 127.0.0.1\r\nRange: bytes=270000-"
                       "299999\r\n"),
              std::string::npos)
        << log;
}

TEST_F(RangeDownload, AnswerThatIsNotTheAskedRangeIsRefused) {
    /* Each wrong answer fails; the stream keeps the prefix and, for a cut
     * body, only bytes that really are the asked range's start. */
    struct {
        const char *path;
        int64_t total; /* the total the caller expects */
        const char *message;
    } cases[] = {
        {"/rangewrong/first/big.bin", BODY_SIZE, "got a 206 for 'bytes 1001-1999/300000'"},
        {"/rangewrong/total/big.bin", BODY_SIZE, "got a 206 for 'bytes 1000-1999/300001'"},
        {"/rangewrong/length/big.bin", BODY_SIZE, "with length 999"},
        {"/rangewrong/twice/big.bin", BODY_SIZE, "got a 206 for 'repeated'"},
        {"/rangewrong/unit/big.bin", BODY_SIZE, "got a 206 for 'items 1000-1999/300000'"},
        {"/rangewrong/unframed/big.bin", BODY_SIZE, "the range answer ended early"},
        {"/range/big.bin", BODY_SIZE + 7, "got a 206 for 'bytes 1000-1999/300000'"},
        {"/rangehead/big.bin", BODY_SIZE, "not all bytes read"},
        {"/rangecut/400/big.bin", BODY_SIZE, "not all bytes read"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path);
        qerl_http_downloader d;
        std::string file;
        EXPECT_EQ(0, fetch_range(d, scripted->port, c.path, 1000, 1999, c.total, &file));
        EXPECT_NE(diag.find(c.message), std::string::npos) << diag;
        EXPECT_EQ(d.range_ignored, 0);
        ASSERT_GE(file.size(), sizeof PREFIX - 1);
        EXPECT_EQ(file, PREFIX + body.substr(1000, file.size() - (sizeof PREFIX - 1)));
        EXPECT_LE(file.size(), sizeof PREFIX - 1 + 500);
    }
    /* nginx, for a resource whose size is not the expected one. */
    qerl_http_downloader d;
    std::string file;
    EXPECT_EQ(0, fetch_range(d, nginx->port, "/big.bin", 0, 99, BODY_SIZE - 1, &file));
    EXPECT_EQ(file, PREFIX);
}

TEST_F(RangeDownload, WholeResourceForARangeIsReportedAndNotTaken) {
    qerl_http_downloader d;
    std::string file;
    EXPECT_EQ(0, fetch_range(d, scripted->port, "/files/big.bin", 5000, 9999, BODY_SIZE, &file));
    EXPECT_EQ(d.range_ignored, 1);
    EXPECT_EQ(file, PREFIX);
    EXPECT_EQ(d.bytes_received, 0);
    EXPECT_NE(diag.find("the server sent the whole resource for a range request"),
              std::string::npos)
        << diag;

    /* The same downloader asked for the whole resource takes a 200 again. */
    d.range_first = -1;
    d.output_stream = nullptr;
    std::string dest = out.file("whole.bin");
    ASSERT_EQ(1, d.download("127.0.0.1", "/files/big.bin", dest.c_str()));
    EXPECT_EQ(d.range_ignored, 0);
    EXPECT_EQ(read_file(dest), body);
}

TEST_F(RangeDownload, UnsoundRangeIsRefusedBeforeConnecting) {
    struct {
        int64_t first, last, total;
    } cases[] = {{10, 9, 100}, {0, 99, 99}, {5, 5, -1}};
    for (const auto &c : cases) {
        qerl_http_downloader d;
        std::string file;
        EXPECT_EQ(0, fetch_range(d, nginx->port, "/big.bin", c.first, c.last, c.total, &file));
        EXPECT_NE(diag.find("bad byte range"), std::string::npos) << diag;
        EXPECT_EQ(file, PREFIX);
    }
}

} // namespace
