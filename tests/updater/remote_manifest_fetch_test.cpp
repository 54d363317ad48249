/*
 * The update list fetch against real servers on 127.0.0.1: the scripted
 * Python server for framings and faults (Content-Length, chunked, a body that
 * ends with the connection, a cut body, error statuses) and nginx as a real
 * static server. Lists are compressed here with zlib itself, in both
 * wrappings, so the fetch meets exactly what a publisher's tool or a stock
 * compressor writes.
 */
#include <gtest/gtest.h>
#include <zlib.h>

#include <string>
#include <vector>

#include "tests/common/local_servers.h"
#include "tests/common/test_util.h"
#include "manifest/file_manifest.h"
#include "updater/remote_manifest_fetch.h"
#include "trust/update_statement.h"

#include <openssl/evp.h>

#include <cstring>

namespace {

/* windowBits 31 = gzip wrapper, 15 = zlib wrapper. */
std::string compress_text(const std::string &text, int window_bits) {
    z_stream z{};
    EXPECT_EQ(deflateInit2(&z, 6, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY), Z_OK);
    std::string out(deflateBound(&z, uLong(text.size())) + 64, '\0');
    z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(text.data()));
    z.avail_in = uInt(text.size());
    z.next_out = reinterpret_cast<Bytef *>(&out[0]);
    z.avail_out = uInt(out.size());
    EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}
std::string gzip_text(const std::string &text) {
    return compress_text(text, 31);
}
std::string zlib_text(const std::string &text) {
    return compress_text(text, 15);
}

struct record {
    std::string hash;
    int32_t size;
    std::string name;
    bool operator==(const record &o) const {
        return hash == o.hash && size == o.size && name == o.name;
    }
};

std::ostream &operator<<(std::ostream &os, const record &r) {
    return os << "{" << r.hash << " " << r.size << " '" << r.name << "'}";
}

std::vector<record> records_of(const http_fetch_remote_manifest_data &fetch) {
    std::vector<record> out;
    for (const kvu_file_manifest_entry *e = fetch.records; e != nullptr; e = e->next)
        out.push_back(record{e->hash, e->size, e->file_name});
    return out;
}

const char hash_a[] = "0123456789abcdef0123";
const char hash_b[] = "fedcba9876543210fedc";

/* count records "hash_a i dir/file<i>.dat", i from 0. */
std::string numbered_list(int count) {
    std::string text;
    for (int i = 0; i < count; i++)
        text += std::string(hash_a) + " " + std::to_string(i) + " dir/file" + std::to_string(i) +
                ".dat\n";
    return text;
}

class RemoteManifestFetch : public ::testing::Test {
  protected:
    static temp_dir *root;
    static local_server *scripted;
    static local_server *nginx;

    static void SetUpTestSuite() {
        root = new temp_dir();
        scripted = new local_server();
        nginx = new local_server();
        ASSERT_TRUE(scripted->start_scripted(root->path)) << scripted->error;
        ASSERT_TRUE(nginx->start_nginx(root->path)) << nginx->error;
    }
    static void TearDownTestSuite() {
        delete scripted;
        delete nginx;
        delete root;
    }

    /* Stores body under name and fetches it through the scripted server with
     * the given framing ("files", "chunked", "http10", "short"). */
    int32_t fetch_scripted(http_fetch_remote_manifest_data &fetch, const std::string &name,
                           const std::string &body, const std::string &framing = "files") {
        write_file(root->file(name), body);
        fetch.server_port = scripted->port;
        return fetch.fetch("127.0.0.1", ("/" + framing + "/" + name).c_str());
    }
};
temp_dir *RemoteManifestFetch::root;
local_server *RemoteManifestFetch::scripted;
local_server *RemoteManifestFetch::nginx;

TEST_F(RemoteManifestFetch, EveryWrappingAndFramingGivesTheSameRecords) {
    /* Comments, blank lines, blanks around fields, inner and trailing blanks
     * in a name, a last line without a line feed. */
    const std::string text = std::string("# update list\n\n") + "  " + hash_a +
                             "  12 data/a b.txt  \n" + hash_b + "\t0\tvellmora.exe\n" +
                             "   # indented comment\n" + hash_a + " 7 last/line";
    const std::vector<record> expected = {
        {hash_a, 12, "data/a b.txt  "}, {hash_b, 0, "vellmora.exe"}, {hash_a, 7, "last/line"}};

    struct variant {
        const char *name;
        std::string body;
        const char *framing;
    } variants[] = {
        {"gzip-length.gz", gzip_text(text), "files"},
        {"zlib-length.z", zlib_text(text), "files"},
        {"gzip-chunked.gz", gzip_text(text), "chunked"},
        /* No stated length: the end of the compressed stream vouches for the
         * last line. */
        {"gzip-to-close.gz", gzip_text(text), "http10"},
        {"zlib-to-close.z", zlib_text(text), "http10"},
    };
    for (const variant &v : variants) {
        SCOPED_TRACE(v.name);
        http_fetch_remote_manifest_data fetch;
        EXPECT_EQ(fetch_scripted(fetch, v.name, v.body, v.framing), 3);
        EXPECT_EQ(records_of(fetch), expected);
        EXPECT_EQ(fetch.record_count, 3);
    }

    /* nginx, a real static server, serving the gzip file as it lies. */
    write_file(root->file("nginx/list.gz"), gzip_text(text));
    http_fetch_remote_manifest_data fetch;
    fetch.server_port = nginx->port;
    EXPECT_EQ(fetch.fetch("127.0.0.1", "/nginx/list.gz"), 3);
    EXPECT_EQ(records_of(fetch), expected);
}

TEST_F(RemoteManifestFetch, LineEndsAndOverlongLines) {
    /* A carriage return before the line feed stays part of the name; a line
     * beyond 5999 characters keeps its first 5999. */
    std::string prefix = std::string(hash_a) + " 5 ";
    std::string long_name(7000, 'n');
    std::string text = std::string(hash_b) + " 1 dos.txt\r\n" + prefix + long_name + "\n" + hash_a +
                       " 2 after.txt\n";
    http_fetch_remote_manifest_data fetch;
    ASSERT_EQ(fetch_scripted(fetch, "line-ends.gz", gzip_text(text)), 3);
    std::vector<record> got = records_of(fetch);
    EXPECT_EQ(got[0], (record{hash_b, 1, "dos.txt\r"}));
    EXPECT_EQ(got[1].name, long_name.substr(0, 5999 - prefix.size()));
    EXPECT_EQ(got[2], (record{hash_a, 2, "after.txt"}));
}

TEST_F(RemoteManifestFetch, ListsThatInflateFarBeyondOneBuffer) {
    /* About 3.5 MB of text that compresses to a few blocks: each block
     * inflates to many 65536-byte rounds, and lines straddle rounds. */
    const int count = 60000;
    std::string text = numbered_list(count);
    std::string body = gzip_text(text);
    ASSERT_LT(body.size(), text.size() / 8);
    http_fetch_remote_manifest_data fetch;
    ASSERT_EQ(fetch_scripted(fetch, "big.gz", body, "chunked"), count);
    int i = 0;
    for (const kvu_file_manifest_entry *e = fetch.records; e != nullptr; e = e->next, i++) {
        ASSERT_EQ(e->size, i);
        ASSERT_EQ(std::string(e->file_name), "dir/file" + std::to_string(i) + ".dat");
    }
    EXPECT_EQ(i, count);
}

/* A record the caller has no use for is counted and given back at once: a
 * list of 60,000 records of which the filter keeps every thousandth leaves
 * those alone, in order, and the count still tells every record. */
static int32_t skip_unless_thousandth(void *, const kvu_file_manifest_entry *r) {
    return r->size % 1000 != 0;
}
static int32_t skip_every_record(void *, const kvu_file_manifest_entry *) {
    return 1;
}

TEST_F(RemoteManifestFetch, SkippedRecordsAreCountedAndTheirRoomGivenBack) {
    const int count = 60000;
    std::string text = numbered_list(count);
    std::string body = gzip_text(text);
    struct {
        kvu_list_record_filter filter;
        int kept;
    } cases[] = {{skip_unless_thousandth, count / 1000}, {skip_every_record, 0}};
    for (const auto &c : cases) {
        http_fetch_remote_manifest_data fetch;
        fetch.skip_record = c.filter;
        ASSERT_EQ(fetch_scripted(fetch, "skipped.gz", body), count);
        std::vector<record> got = records_of(fetch);
        ASSERT_EQ(got.size(), size_t(c.kept));
        for (int i = 0; i < c.kept; i++)
            EXPECT_EQ(got[size_t(i)],
                      (record{hash_a, i * 1000, "dir/file" + std::to_string(i * 1000) + ".dat"}));
    }
}

TEST_F(RemoteManifestFetch, EmptyBodyIsAnEmptyList) {
    http_fetch_remote_manifest_data fetch;
    EXPECT_EQ(fetch_scripted(fetch, "empty.gz", ""), 0);
    EXPECT_EQ(fetch.records, nullptr);
    /* A compressed empty text is an empty list too. */
    EXPECT_EQ(fetch_scripted(fetch, "empty-text.gz", gzip_text("")), 0);
}

TEST_F(RemoteManifestFetch, FailuresReleaseEverythingAndReturnMinusOne) {
    std::string good = std::string(hash_a) + " 1 a\n" + hash_b + " 2 b\n";
    std::string cut_list = gzip_text(good + std::string(hash_a) + " 3 c\n");
    cut_list.resize(cut_list.size() - 12); /* drop the end of the deflate data and the trailer */
    struct failure {
        const char *name;
        std::string body;
        const char *framing;
        const char *printed; /* expected in the diagnostics, or "" */
    } failures[] = {
        {"plain.txt", good, "files", "ZLip inflate failed?"},
        /* A gzip header, then a deflate block of the reserved type 3. */
        {"corrupt.gz", std::string("\x1f\x8b\x08\0\0\0\0\0\0\x03\x07garbage", 18), "files",
         "ZLip inflate failed?"},
        {"bad-middle.gz", gzip_text(good + "XYZ 1 upper\n" + hash_a + " 4 d\n"), "files",
         "Syntax error in downloaded data - bad or missing hash field for line:"},
        {"bad-last.gz", gzip_text(good + std::string(hash_a) + " 4"), "files",
         "Syntax error in downloaded data - missing file name for line:"},
        {"bad-last-chunked.gz", gzip_text(good + std::string(hash_a) + " x y"), "chunked",
         "Syntax error in downloaded data - bad or missing file size for line:"},
        /* Content-Length stated, connection closed half way. */
        {"short.gz", gzip_text(good), "short", ""},
        /* A compressed list cut short and served whole: its Content-Length
         * matches, but the stream never ends; the same cut ended by a close. */
        {"cut.gz", cut_list, "files", "ends before its compressed stream does"},
        {"cut-to-close.gz", cut_list, "http10", "ends before its compressed stream does"},
        {"cut-chunked.gz", cut_list, "chunked", "ends before its compressed stream does"},
    };
    for (const failure &f : failures) {
        SCOPED_TRACE(f.name);
        http_fetch_remote_manifest_data fetch;
        captured_stdout out;
        int32_t result = fetch_scripted(fetch, f.name, f.body, f.framing);
        std::string printed = out.text();
        EXPECT_EQ(result, -1);
        EXPECT_EQ(fetch.records, nullptr);
        EXPECT_NE(printed.find(f.printed), std::string::npos) << printed;
    }

    http_fetch_remote_manifest_data fetch;
    fetch.server_port = scripted->port;
    EXPECT_EQ(fetch.fetch("127.0.0.1", "/status/404"), -1);
    EXPECT_EQ(fetch.fetch("127.0.0.1", "/files/no-such-list.gz"), -1);
    fetch.server_port = pick_free_port(); /* nothing listens there */
    EXPECT_EQ(fetch.fetch("127.0.0.1", "/files/any.gz"), -1);
}

/* The bounds of one fetch, lowered here so that a bomb, a flood of records
 * and an overlong body stay small: each is refused whole, and a list just
 * inside a bound still works. */
TEST_F(RemoteManifestFetch, ListsPastTheirBoundsAreRefusedWhole) {
    std::string records_50;
    for (int i = 0; i < 50; i++)
        records_50 +=
            std::string(hash_a) + " " + std::to_string(i) + " f" + std::to_string(i) + "\n";
    std::string records_51 = records_50 + hash_b + " 1 one-more\n";
    std::string bomb = gzip_text(std::string(4 * 1024 * 1024, '\n'));
    std::string noise; /* incompressible, so the compressed body is large */
    for (int i = 0; noise.size() < 60000; i++)
        noise += "# " + std::to_string(i * 2654435761u) + "\n";
    std::string big = gzip_text(records_50 + noise);
    ASSERT_GT(big.size(), 20000u);
    struct bound_case {
        const char *name;
        std::string body;
        const char *framing;
        int32_t result;
        const char *printed;
    } cases[] = {
        {"fifty.gz", gzip_text(records_50), "files", 50, ""},
        {"fifty-one.gz", gzip_text(records_51), "files", -1,
         "update list holds more records than its limit"},
        {"bomb.gz", bomb, "chunked", -1, "update list inflates past its byte limit"},
        {"big-stated.gz", big, "files", -1, "body longer than 20000 bytes."},
        {"big-to-close.gz", big, "http10", -1, "body longer than 20000 bytes."},
        {"big-chunked.gz", big, "chunked", -1, "body longer than 20000 bytes."},
    };
    for (const bound_case &c : cases) {
        SCOPED_TRACE(c.name);
        http_fetch_remote_manifest_data fetch;
        fetch.max_records = 50;
        fetch.max_inflated_bytes = 1024 * 1024;
        fetch.max_compressed_bytes = 20000;
        captured_stdout out;
        EXPECT_EQ(fetch_scripted(fetch, c.name, c.body, c.framing), c.result);
        std::string printed = out.text();
        EXPECT_NE(printed.find(c.printed), std::string::npos) << printed;
        if (c.result < 0) {
            EXPECT_EQ(fetch.records, nullptr);
            EXPECT_EQ(fetch.record_count, 0);
        }
    }
}

struct progress_log {
    std::vector<std::pair<int32_t, int32_t>> calls;
    int32_t answer = 7;
};
int32_t log_progress(void *user, int32_t received, int32_t expected) {
    progress_log *log = static_cast<progress_log *>(user);
    log->calls.emplace_back(received, expected);
    return log->answer;
}

TEST_F(RemoteManifestFetch, ProgressIsForwardedAndRecordsCanBeTakenOrRefetched) {
    std::string text;
    for (int i = 0; i < 3000; i++)
        text += std::string(hash_b) + " " + std::to_string(i * 7919 % 100003) + " n" +
                std::to_string(i * 31 % 977) + "\n";
    std::string body = gzip_text(text);
    ASSERT_GT(body.size(), 8192u); /* several blocks */

    progress_log log;
    http_fetch_remote_manifest_data fetch;
    fetch.progress_callback = log_progress;
    fetch.progress_user_data = &log;
    ASSERT_EQ(fetch_scripted(fetch, "progress.gz", body), 3000);
    ASSERT_GE(log.calls.size(), 3u);
    EXPECT_EQ(log.calls.front(), std::make_pair(int32_t(0), int32_t(body.size())));
    EXPECT_EQ(log.calls.back(), std::make_pair(int32_t(body.size()), int32_t(body.size())));
    EXPECT_EQ(http_fetch_remote_manifest_data::download_progress_callback(&fetch, 1, 2), 7);

    /* A second fetch replaces the first list (the sanitizer build proves the
     * old records released). */
    ASSERT_EQ(fetch_scripted(fetch, "one.gz", gzip_text(std::string(hash_a) + " 1 one\n")), 1);
    EXPECT_EQ(records_of(fetch), (std::vector<record>{{hash_a, 1, "one"}}));

    /* An owner that takes the list releases it itself. */
    kvu_file_manifest_entry *taken = fetch.records;
    fetch.records = nullptr;
    ASSERT_NE(taken, nullptr);
    EXPECT_STREQ(taken->file_name, "one");
    kvu_free_manifest_entries(taken);
}

/* The statement the publisher would sign for body (gzip of text). */
kvu_update_statement statement_of(const std::string &body, const std::string &text,
                                  int64_t records) {
    kvu_update_statement s;
    memset(&s, 0, sizeof s);
    s.compressed_length = int64_t(body.size());
    unsigned int length = 0;
    EXPECT_EQ(
        EVP_Digest(body.data(), body.size(), s.compressed_sha256, &length, EVP_sha256(), nullptr),
        1);
    s.inflated_length = int64_t(text.size());
    s.records = records;
    return s;
}

TEST_F(RemoteManifestFetch, SignedFetchKeepsRecordsOnlyWhenEverySignedSizeMatches) {
    const std::string text =
        std::string(hash_a) + " 1 one\n" + hash_b + " 2 two\n# note\n" + hash_a + " 3 three\n";
    const std::string body = gzip_text(text);
    const kvu_update_statement honest = statement_of(body, text, 3);
    struct sized_case {
        const char *what;
        std::string served;
        kvu_update_statement statement;
        int32_t result;
    };
    kvu_update_statement fewer_records = honest, shorter_text = honest, other_digest = honest;
    fewer_records.records = 2;
    shorter_text.inflated_length -= 1;
    other_digest.compressed_sha256[0] ^= 1;
    kvu_update_statement longer_text = honest;
    longer_text.inflated_length += 1;
    const sized_case cases[] = {
        {"as signed", body, honest, 3},
        {"a record more than signed", body, fewer_records, -1},
        {"text longer than signed", body, shorter_text, -1},
        {"text shorter than signed", body, longer_text, -1},
        {"another digest", body, other_digest, -1},
        {"one byte more", body + "x", honest, -1},
        {"one byte less", body.substr(0, body.size() - 1), honest, -1},
    };
    for (const char *framing : {"files", "chunked", "http10"}) {
        for (const sized_case &c : cases) {
            SCOPED_TRACE(std::string(framing) + ": " + c.what);
            const std::string name = std::string(framing) + "-signed.gz";
            write_file(root->file(name), c.served);
            http_fetch_remote_manifest_data fetch;
            fetch.server_port = scripted->port;
            const std::string root_path = "/" + std::string(framing);
            EXPECT_EQ(
                fetch.fetch_signed("127.0.0.1", root_path.c_str(), name.c_str(), &c.statement),
                c.result);
            EXPECT_EQ(fetch.records == nullptr, c.result < 0);
            if (c.result > 0) {
                EXPECT_EQ(records_of(fetch).back(), (record{hash_a, 3, "three"}));
            }
        }
    }
}

} // namespace
