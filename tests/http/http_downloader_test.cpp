/*
 * The downloader against real peers on 127.0.0.1: nginx for static files with
 * Content-Length, and the scripted server (tests/common/scripted_http_server.py)
 * for chunked bodies, bodies ended by the close, error statuses, pauses, cut
 * and reset transfers, and peers that never answer. Both are started once for
 * the suite; every test downloads into its own temporary directory and reads
 * the downloader's diagnostics from standard output.
 */
#include "http/http_downloader.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "support/diag.h"
#include "tests/common/local_servers.h"
#include "tests/common/test_util.h"

namespace {

::testing::AssertionResult contains(const std::string &text, const std::string &part) {
    if (text.find(part) != std::string::npos)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "'" << part << "' not in:\n" << text;
}

/* What the callbacks saw during one download. */
struct observer {
    std::vector<std::pair<int32_t, int32_t>> progress; /* (received, expected) */
    std::string data;
    int32_t data_result = 1; /* what the data callback answers */
};

int32_t on_progress(void *user_data, int32_t received, int32_t expected) {
    static_cast<observer *>(user_data)->progress.emplace_back(received, expected);
    return 1;
}

int32_t on_data(void *user_data, const char *bytes, int32_t count) {
    observer *o = static_cast<observer *>(user_data);
    o->data.append(bytes, size_t(count));
    return o->data_result;
}

/* Deterministic bytes of every value, so a misplaced block shows. */
std::string fixture_bytes(size_t n, unsigned seed) {
    std::string s(n, '\0');
    uint32_t x = 2463534242u ^ seed;
    for (size_t i = 0; i < n; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        s[i] = char(x & 0xff);
    }
    return s;
}

/* Progress as promised: 0 first, then rising running totals in blocks of at
 * most 8192 bytes, ending at total, always with the announced length. */
void expect_progress(const observer &o, int32_t total, int32_t expected) {
    ASSERT_GE(o.progress.size(), 2u);
    EXPECT_EQ(o.progress.front(), std::make_pair(0, expected));
    for (size_t i = 1; i < o.progress.size(); ++i) {
        int32_t step = o.progress[i].first - o.progress[i - 1].first;
        EXPECT_GT(step, 0) << "call " << i;
        EXPECT_LE(step, QERL_DOWNLOAD_BLOCK_SIZE) << "call " << i;
        EXPECT_EQ(o.progress[i].second, expected) << "call " << i;
    }
    EXPECT_EQ(o.progress.back().first, total);
}

struct fixture_file {
    const char *name;
    size_t size;
};

/* 300000 bytes is more than the output stream's buffer and many blocks. */
const fixture_file FILES[] = {
    {"empty.bin", 0},    {"one.bin", 1},         {"body20000.bin", 20000},
    {"big.bin", 300000}, {"new data.bin", 1000},
};

class DownloaderTest : public ::testing::Test {
  protected:
    static temp_dir *root;
    static local_server *nginx;
    static local_server *scripted;

    temp_dir out;
    std::string diag; /* diagnostics printed by the last fetch */

    static void SetUpTestSuite() {
        root = new temp_dir();
        unsigned seed = 1;
        for (const fixture_file &f : FILES)
            write_file(root->file(std::string("docs/") + f.name), fixture_bytes(f.size, seed++));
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

    static std::string body(const char *name) {
        return read_file(root->file(std::string("docs/") + name));
    }

    /* One download from 127.0.0.1:port; destination null selects the
     * two-argument form (callback mode or a name set earlier). */
    int fetch(qerl_http_downloader &d, int32_t port, const char *path, const char *destination,
              const char *host = "127.0.0.1") {
        EXPECT_EQ(1, d.set_connection("127.0.0.1", port, 0));
        captured_stdout capture;
        int result = destination ? d.download(host, path, destination) : d.download(host, path);
        diag = capture.text();
        return result;
    }
};

temp_dir *DownloaderTest::root = nullptr;
local_server *DownloaderTest::nginx = nullptr;
local_server *DownloaderTest::scripted = nullptr;

TEST_F(DownloaderTest, FileModeFromNginxWritesWholeBodyAndReportsProgress) {
    for (const fixture_file &f : FILES) {
        SCOPED_TRACE(f.name);
        qerl_http_downloader d;
        observer o;
        d.progress_callback = on_progress;
        d.user_data = &o;
        std::string dest = out.file(f.name);
        ASSERT_EQ(1, fetch(d, nginx->port, (std::string("/") + f.name).c_str(), dest.c_str()));
        EXPECT_EQ(read_file(dest), body(f.name));
        EXPECT_EQ(d.output_file, nullptr);
        EXPECT_EQ(d.bytes_received, int32_t(f.size));
        EXPECT_EQ(d.bytes_expected, int32_t(f.size));
        if (f.size == 0)
            EXPECT_TRUE(o.progress.empty());
        else
            expect_progress(o, int32_t(f.size), int32_t(f.size));
        EXPECT_EQ(diag, "");
    }
}

TEST_F(DownloaderTest, CallbackModeFromNginxHandsOverEveryBlock) {
    qerl_http_downloader d;
    observer o;
    d.data_callback = on_data;
    d.progress_callback = on_progress;
    d.user_data = &o;
    ASSERT_EQ(1, fetch(d, nginx->port, "/big.bin", nullptr));
    EXPECT_EQ(o.data, body("big.bin"));
    expect_progress(o, 300000, 300000);
}

TEST_F(DownloaderTest, RequestCarriesHostTextEncodedPathAndClose) {
    qerl_http_downloader d;
    std::string dest = out.file("x.bin");
    ASSERT_EQ(1, fetch(d, scripted->port, "/files/new data.bin", dest.c_str(), "updates.vellmora"));
    EXPECT_EQ(read_file(dest), body("new data.bin"));
    std::string log = read_file(root->file("requests.log"));
    EXPECT_TRUE(contains(log, "GET /files/new%20data.bin HTTP/1.1\r\nHost: updates.vellmora\r\n"));
    size_t at = log.rfind("GET /files/new%20data.bin");
    EXPECT_TRUE(contains(log.substr(at), "Connection: close\r\n"));
}

TEST_F(DownloaderTest, DataCallbackRefusalStillCountsTheBlockAndFails) {
    qerl_http_downloader d;
    observer o;
    o.data_result = 0;
    d.data_callback = on_data;
    d.progress_callback = on_progress;
    d.user_data = &o;
    EXPECT_EQ(0, fetch(d, nginx->port, "/big.bin", nullptr));
    EXPECT_TRUE(
        contains(diag, "Error in qerl_http_downloader::download(), http data fetch failed."));
    ASSERT_EQ(o.progress.size(), 2u);
    EXPECT_EQ(o.progress[0], std::make_pair(0, 300000));
    EXPECT_EQ(o.progress[1], std::make_pair(int32_t(o.data.size()), 300000));
    EXPECT_EQ(d.bytes_received, int32_t(o.data.size()));
}

TEST_F(DownloaderTest, ErrorStatusCreatesNoFile) {
    struct {
        local_server *server;
        const char *path;
    } cases[] = {{nginx, "/missing.bin"}, {scripted, "/status/404"}, {scripted, "/status/500"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path);
        qerl_http_downloader d;
        std::string dest = out.file("error.bin");
        EXPECT_EQ(0, fetch(d, c.server->port, c.path, dest.c_str()));
        EXPECT_TRUE(contains(diag, "Warning in qerl_http_downloader::callback_message_received(), "
                                   "download failed for file '" +
                                       dest + "'.  Aborting download."));
        EXPECT_TRUE(contains(diag, "http data fetch failed."));
        EXPECT_FALSE(file_exists(dest));
    }
    qerl_http_downloader d;
    observer o;
    d.data_callback = on_data;
    d.user_data = &o;
    EXPECT_EQ(0, fetch(d, scripted->port, "/status/500", nullptr));
    EXPECT_TRUE(contains(diag, "download failed in callback mode."));
    EXPECT_EQ(o.data, "");
    /* A stream has no file name of its own: the failure names the resource. */
    qerl_http_downloader streamed;
    FILE *stream = fopen(out.file("stream.bin").c_str(), "wb");
    ASSERT_NE(stream, nullptr);
    streamed.output_stream = stream;
    EXPECT_EQ(0, fetch(streamed, scripted->port, "/status/404", nullptr));
    fclose(stream);
    EXPECT_TRUE(contains(diag, "download failed for file '/status/404'.  Aborting download."));
}

TEST_F(DownloaderTest, BodiesWithoutLengthEndByChunksOrByClose) {
    const char *paths[] = {"/chunked/big.bin", "/chunked/one.bin", "/http10/big.bin",
                           "/http10/body20000.bin"};
    for (const char *path : paths) {
        SCOPED_TRACE(path);
        std::string name = std::string(path).substr(std::string(path).rfind('/') + 1);
        qerl_http_downloader d;
        observer o;
        d.progress_callback = on_progress;
        d.user_data = &o;
        std::string dest = out.file("nolength.bin");
        ASSERT_EQ(1, fetch(d, scripted->port, path, dest.c_str()));
        EXPECT_EQ(read_file(dest), body(name.c_str()));
        EXPECT_EQ(d.output_file, nullptr);
        expect_progress(o, int32_t(body(name.c_str()).size()), -1);
    }
}

TEST_F(DownloaderTest, PauseLongerThanOneWaitStillSucceeds) {
    qerl_http_downloader d;
    std::string dest = out.file("paused.bin");
    ASSERT_EQ(1, fetch(d, scripted->port, "/pause/7/body20000.bin", dest.c_str()));
    EXPECT_EQ(read_file(dest), body("body20000.bin"));
}

TEST_F(DownloaderTest, TransferCutShortKeepsPartialFileOnlyWithProgress) {
    const char *paths[] = {"/short/big.bin", "/reset/big.bin"};
    for (const char *path : paths) {
        for (int with_progress = 0; with_progress < 2; ++with_progress) {
            SCOPED_TRACE(std::string(path) + (with_progress ? " with progress" : " without"));
            qerl_http_downloader d;
            observer o;
            if (with_progress) {
                d.progress_callback = on_progress;
                d.user_data = &o;
            }
            std::string dest = out.file("cut.bin");
            EXPECT_EQ(0, fetch(d, scripted->port, path, dest.c_str()));
            EXPECT_EQ(d.output_file, nullptr);
            EXPECT_GT(d.bytes_received, 0);
            EXPECT_LT(d.bytes_received, 300000);
            if (with_progress) {
                EXPECT_TRUE(contains(diag, "Error in qerl_http_downloader::download(), blocking "
                                           "read failed, not all bytes read."));
                std::string got = read_file(dest);
                EXPECT_EQ(got.size(), size_t(d.bytes_received));
                EXPECT_EQ(got, body("big.bin").substr(0, got.size()));
                EXPECT_EQ(o.progress.back(), std::make_pair(int32_t(d.bytes_received), 300000));
            } else {
                EXPECT_TRUE(contains(diag, "Error in qerl_http_downloader::download(), blocking "
                                           "read failed, unknown file state.  Deleting file."));
                EXPECT_FALSE(file_exists(dest));
            }
        }
    }
}

TEST_F(DownloaderTest, PeerThatNeverAnswersFailsWithoutTouchingTheFile) {
    /* Closed at once, and silent for longer than the bound (lowered to one
     * 5000 ms wait so the test ends). */
    const char *paths[] = {"/close", "/silent"};
    for (const char *path : paths) {
        SCOPED_TRACE(path);
        qerl_http_downloader d;
        observer o;
        d.progress_callback = on_progress;
        d.user_data = &o;
        d.max_silent_waits = 1;
        std::string dest = out.file("never.bin");
        EXPECT_EQ(0, fetch(d, scripted->port, path, dest.c_str()));
        EXPECT_TRUE(contains(diag, "Error in qerl_http_downloader::download(), blocking read "
                                   "failed, not all bytes read."));
        EXPECT_FALSE(file_exists(dest));
        EXPECT_TRUE(o.progress.empty());
    }
    /* Without a progress callback the counts differ (-1 and 0), yet a file
     * this download never opened is not removed. */
    qerl_http_downloader d;
    std::string dest = out.file("existing.bin");
    write_file(dest, "installed before");
    EXPECT_EQ(0, fetch(d, scripted->port, "/close", dest.c_str()));
    EXPECT_TRUE(contains(diag, "blocking read failed, unknown file state."));
    EXPECT_EQ(read_file(dest), "installed before");
}

TEST_F(DownloaderTest, BytesAfterTheCompleteResponseAreIgnored) {
    qerl_http_downloader d;
    std::string dest = out.file("extra.bin");
    EXPECT_EQ(1, fetch(d, scripted->port, "/extra/body20000.bin", dest.c_str()));
    EXPECT_EQ(read_file(dest), body("body20000.bin"));
}

TEST_F(DownloaderTest, FullDiskFailsTheDownload) {
    if (!file_exists("/dev/full"))
        GTEST_SKIP() << "no /dev/full";
    /* A small body fails only when the stream is flushed at the end. */
    const char *paths[] = {"/one.bin", "/big.bin"};
    for (const char *path : paths) {
        SCOPED_TRACE(path);
        qerl_http_downloader d;
        EXPECT_EQ(0, fetch(d, nginx->port, path, "/dev/full"));
        EXPECT_TRUE(contains(diag, "Warning in qerl_http_downloader::callback_content_data_"
                                   "received(), unable to write all data to disk.  Bailing."));
        EXPECT_EQ(d.output_file, nullptr);
    }
}

TEST_F(DownloaderTest, RefusedArgumentsAndConnectionsReportTheirMessage) {
    const std::string missing_dir = out.file("no/such/dir/x.bin");
    const std::string ok_dest = out.file("unused.bin");
    struct {
        const char *what;
        const char *host;
        const char *path;
        const char *destination;
        int set_callback;
        const char *message;
    } cases[] = {
        {"null host", nullptr, "/one.bin", ok_dest.c_str(), 0,
         "Error in qerl_http_downloader::download(), NULL host."},
        {"null path", "127.0.0.1", nullptr, ok_dest.c_str(), 0,
         "Error in qerl_http_downloader::download(), NULL path."},
        {"null destination", "127.0.0.1", "/one.bin", nullptr, 0,
         "Error in qerl_http_downloader::download(), NULL destination file name."},
        {"file entry after data callback", "127.0.0.1", "/one.bin", ok_dest.c_str(), 1,
         "Error in qerl_http_downloader::download(), attempt to do file based download after "
         "setting data callback."},
        {"empty destination", "127.0.0.1", "/one.bin", "", 0,
         "Error in qerl_http_downloader::download(), NULL destination file name and NULL "
         "download data callback."},
        {"unwritable destination", "127.0.0.1", "/one.bin", missing_dir.c_str(), 0,
         "Warning in qerl_http_downloader::callback_message_received(), unable to open output "
         "file '"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        qerl_http_downloader d;
        observer o;
        if (c.set_callback) {
            d.data_callback = on_data;
            d.user_data = &o;
        }
        ASSERT_EQ(1, d.set_connection("127.0.0.1", nginx->port, 0));
        captured_stdout capture;
        int result = d.download(c.host, c.path, c.destination);
        std::string text = capture.text();
        EXPECT_EQ(0, result);
        EXPECT_TRUE(contains(text, c.message));
        EXPECT_EQ(o.data, "");
        EXPECT_FALSE(file_exists(ok_dest));
    }

    qerl_http_downloader d;
    captured_stdout capture;
    EXPECT_EQ(0, d.set_connection(nullptr, 80, 0));
    /* A name that does not resolve leaves the address unset: nothing is
     * reached, not even the server listening on this loopback port. */
    EXPECT_EQ(0, d.set_connection("", nginx->port, 0));
    EXPECT_EQ(0, d.download("127.0.0.1", "/one.bin", ok_dest.c_str()));
    qerl_http_downloader refused;
    EXPECT_EQ(1, refused.set_connection("127.0.0.1", pick_free_port(), 0));
    EXPECT_EQ(0, refused.download("127.0.0.1", "/one.bin", ok_dest.c_str()));
    std::string text = capture.text();
    EXPECT_TRUE(contains(text, "Error in qerl_http_downloader::set_connection(), NULL host name."));
    size_t first = text.find("Error in qerl_http_downloader::download(), connect failed.");
    ASSERT_NE(first, std::string::npos);
    EXPECT_NE(text.find("Error in qerl_http_downloader::download(), connect failed.", first + 1),
              std::string::npos);
    EXPECT_FALSE(file_exists(ok_dest));
}

/* Hostile peers: every case must end, bounded, with the sound outcome. The
 * low-speed window is lowered so that the trickle cases take seconds. */
TEST_F(DownloaderTest, HostilePeersEndBoundedWithoutAFile) {
    write_file(root->file("docs/slow.raw"),
               "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhello");
    struct hostile_case {
        const char *path;
        const char *printed;
    } cases[] = {
        {"/endless/head", "message head longer than 65536 bytes or 256 lines."},
        {"/endless/lines", "message head longer than 65536 bytes or 256 lines."},
        {"/endless/chunkline", "chunk-size line longer than 4096 bytes."},
        {"/trickle/100/slow.raw", "fewer than 1024 bytes arrived in 1500 ms."},
    };
    for (const hostile_case &c : cases) {
        SCOPED_TRACE(c.path);
        qerl_http_downloader d;
        d.low_speed_window_ms = 1500;
        std::string dest = out.file(std::string("hostile") + std::to_string(&c - cases));
        EXPECT_EQ(0, fetch(d, scripted->port, c.path, dest.c_str()));
        EXPECT_TRUE(contains(diag, c.printed));
        /* A head that ended may have opened the file; no byte reached it. */
        if (file_exists(dest)) {
            EXPECT_EQ(read_file(dest), "");
        }
    }
}

/* A slow download that keeps moving completes: the same trickle of one byte
 * every 100 ms, with a rule of 4 bytes per 1500 ms window. */
TEST_F(DownloaderTest, SlowButMovingDownloadCompletes) {
    write_file(root->file("docs/slow.raw"),
               "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhello");
    qerl_http_downloader d;
    d.low_speed_window_ms = 1500;
    d.low_speed_bytes = 4;
    std::string dest = out.file("slow.bin");
    ASSERT_EQ(1, fetch(d, scripted->port, "/trickle/100/slow.raw", dest.c_str())) << diag;
    EXPECT_EQ(read_file(dest), "hello");
}

/* max_body_bytes: a stated length above it is refused before the file is
 * opened (an existing file stays as it was); a body without a stated length
 * is refused as it streams, the excess never written and the file removed. */
TEST_F(DownloaderTest, BodyLongerThanItsBoundIsRefused) {
    struct bound_case {
        const char *path;
        int64_t bound;
        int result;
    } cases[] = {
        {"/files/body20000.bin", 19999, 0},   {"/chunked/body20000.bin", 19999, 0},
        {"/http10/body20000.bin", 19999, 0},  {"/files/body20000.bin", 20000, 1},
        {"/chunked/body20000.bin", 20000, 1}, {"/http10/body20000.bin", 20000, 1},
        {"/endless/body", 100000, 0},
    };
    for (const bound_case &c : cases) {
        SCOPED_TRACE(std::string(c.path) + " bound " + std::to_string(c.bound));
        for (int file_mode = 0; file_mode < 2; file_mode++) {
            qerl_http_downloader d;
            observer o;
            d.max_body_bytes = c.bound;
            std::string dest = out.file("bounded.bin");
            write_file(dest, "installed before");
            int result;
            if (file_mode) {
                result = fetch(d, scripted->port, c.path, dest.c_str());
            } else {
                d.data_callback = on_data;
                d.user_data = &o;
                result = fetch(d, scripted->port, c.path, nullptr);
            }
            EXPECT_EQ(result, c.result);
            EXPECT_EQ(d.body_too_long, 1 - c.result);
            EXPECT_LE(d.bytes_received, c.bound);
            if (!file_mode) {
                EXPECT_EQ(int64_t(o.data.size()), d.bytes_received);
            }
            if (c.result == 1) {
                EXPECT_EQ(file_mode ? read_file(dest) : o.data, body("body20000.bin"));
                continue;
            }
            EXPECT_TRUE(contains(diag, "body longer than " + std::to_string(c.bound) + " bytes."));
            bool stated = std::string(c.path).rfind("/files/", 0) == 0;
            if (file_mode && stated) {
                EXPECT_EQ(read_file(dest), "installed before");
            } else if (file_mode) {
                EXPECT_FALSE(file_exists(dest));
            }
        }
    }
}

/* Interim responses, transfer codings and hostile text in the head, through
 * the whole downloader. */
TEST_F(DownloaderTest, HeadsOfARealCdnAndHostileHeads) {
    std::string connection_line = "Connection: ";
    while (connection_line.size() < 6000)
        connection_line += "x,";
    struct head_case {
        const char *name;
        std::string response;
        int result;
        const char *printed; /* expected in the diagnostics, or "" */
    } cases[] = {
        {"hints.raw",
         "HTTP/1.1 103 Early Hints\r\nLink: </s.css>; rel=preload\r\n\r\nHTTP/1.1 200 OK\r\n"
         "Content-Length: 5\r\n\r\nhello",
         1, ""},
        {"gzip-coded.raw", "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\n\r\nhello", 0,
         "refused transfer encoding 'gzip'"},
        {"cookies.raw", "HTTP/1.1 200 OK\r\nCookie: a=1; b=2\r\nContent-Length: 5\r\n\r\nhello", 1,
         ""},
        {"connection.raw",
         "HTTP/1.1 200 OK\r\n" + connection_line + "\r\nContent-Length: 5\r\n\r\nhello", 1,
         "questionable Connection"},
    };
    for (const head_case &c : cases) {
        SCOPED_TRACE(c.name);
        write_file(root->file(std::string("docs/") + c.name), c.response);
        qerl_http_downloader d;
        std::string dest = out.file(std::string(c.name) + ".out");
        EXPECT_EQ(c.result,
                  fetch(d, scripted->port, (std::string("/raw/") + c.name).c_str(), dest.c_str()));
        EXPECT_TRUE(contains(diag, c.printed));
        if (c.result == 1) {
            EXPECT_EQ(read_file(dest), "hello");
        } else {
            EXPECT_FALSE(file_exists(dest));
        }
        /* Each diagnostic is one line: a 6 KB line of odd tokens warns once. */
        EXPECT_LT(diag.size(), 8000u);
    }
}

/* A response's validators are kept only when they can tell two versions
 * apart: a Last-Modified of the very second of the response's Date may
 * stand for two (the file was written again within it), and so may an ETag
 * a server makes of it. */
TEST_F(DownloaderTest, ValidatorsAreKeptOnlyWhenStrong) {
    const char *modified = "Last-Modified: Thu, 17 Dec 2026 21:00:00 GMT\r\n";
    struct validator_case {
        const char *name;
        std::string head;
        const char *etag;
        const char *last_modified;
    } cases[] = {
        {"later.raw", std::string("Date: Thu, 17 Dec 2026 21:00:01 GMT\r\n") + modified, "\"abc\"",
         "Thu, 17 Dec 2026 21:00:00 GMT"},
        {"same-second.raw", std::string("Date: Thu, 17 Dec 2026 21:00:00 GMT\r\n") + modified, "",
         ""},
        {"no-date.raw", modified, "", ""},
    };
    for (const validator_case &c : cases) {
        SCOPED_TRACE(c.name);
        write_file(root->file(std::string("docs/") + c.name),
                   "HTTP/1.1 200 OK\r\n" + c.head +
                       "ETag: \"abc\"\r\nContent-Length: 5\r\n\r\nhello");
        qerl_http_downloader d;
        std::string dest = out.file(std::string(c.name) + ".out");
        ASSERT_EQ(1,
                  fetch(d, scripted->port, (std::string("/raw/") + c.name).c_str(), dest.c_str()));
        EXPECT_STREQ(d.etag, c.etag);
        EXPECT_STREQ(d.last_modified, c.last_modified);
    }
}

} // namespace

/* The run's downloaders share one lookup of the server's name: the first
 * fills it, the next take its address without asking the resolver again
 * (a stale entry would show: its address is planted here), another name is
 * looked up afresh, and an entry older than its life is looked up again. */
TEST(DownloaderLookup, TheRunsDownloadersShareOneLookupOfTheServersName) {
    qerl_host_lookup lookup = {};
    qerl_server_route route = {0, nullptr, nullptr, nullptr, nullptr, &lookup, nullptr};
    qerl_http_downloader first;
    ASSERT_EQ(first.set_route("localhost", 80, &route), 1);
    EXPECT_STREQ(lookup.host, "localhost");
    EXPECT_EQ(lookup.address.address, first.server_address.address);

    lookup.address.address ^= 0x01000000u; /* planted: only a shared lookup can hand it out */
    qerl_http_downloader second;
    ASSERT_EQ(second.set_route("LOCALHOST", 80, &route), 1);
    EXPECT_EQ(second.server_address.address, lookup.address.address);

    qerl_http_downloader other;
    ASSERT_EQ(other.set_route("127.0.0.2", 80, &route), 1);
    EXPECT_STREQ(lookup.host, "127.0.0.2");

    lookup.looked_up_ms -= uint32_t(QERL_HOST_LOOKUP_KEEP_MS) + 1;
    lookup.address.address ^= 0x01000000u;
    qerl_http_downloader later;
    ASSERT_EQ(later.set_route("127.0.0.2", 80, &route), 1);
    EXPECT_EQ(later.server_address.address, other.server_address.address);
}
