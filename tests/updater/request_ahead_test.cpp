/*
 * Requests sent ahead: while one file is checked and placed, the requests for
 * the next records are already out, on connections of their own. Against the scripted server, which
 * logs every request head, a run with requests ahead must be indistinguishable from one without
 * (the same requests, once each, the same messages, files and counts), also when
 * the server drops or refuses an answer sent ahead, and no request may go out for a record the run
 * then refuses before fetching.
 */
#include "updater/updater.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/diag.h"
#include "tests/common/local_servers.h"
#include "tests/common/test_util.h"
#include "transfer/fetch_window.h"

namespace {

void on_message(void *user, const char *text) {
    static_cast<std::vector<std::string> *>(user)->push_back(text);
}

struct run_result {
    std::vector<std::string> messages;
    std::vector<std::string> requests; /* request lines, in the order received */
    kvu_update_stats stats;
};

class RequestAhead : public ::testing::Test {
  protected:
    temp_dir docs; /* what the server serves */
    local_server scripted;
    int32_t saved_mask = diag_mask;

    void SetUp() override {
        diag_set_mask(0);
        ASSERT_TRUE(scripted.start_scripted(docs.path, docs.file("requests.log")))
            << scripted.error;
    }
    void TearDown() override { diag_set_mask(saved_mask); }

    /* The request lines logged since the log was last emptied. */
    std::vector<std::string> requests() const {
        std::vector<std::string> lines;
        std::string log = read_file(docs.file("requests.log"));
        bool head_start = true;
        for (size_t at = 0; at < log.size();) {
            size_t end = log.find('\n', at);
            std::string line = log.substr(at, end == std::string::npos ? end : end - at);
            at = end == std::string::npos ? log.size() : end + 1;
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            if (head_start && !line.empty())
                lines.push_back(line);
            head_start = line == "----";
        }
        return lines;
    }

    /* One update_files run of records (name, body) into a fresh game
     * directory under parent; ahead 0 switches requests ahead off (a pause
     * after each file does, of 1 ms); full_window keeps the window at the
     * build's cap from the start. */
    run_result run(const std::string &parent,
                   const std::vector<std::pair<std::string, std::string>> &records, bool ahead,
                   bool full_window = false) {
        run_result r;
        write_file(docs.file("requests.log"), "");
        write_file(parent + "/m.lst", "");
        kvu_updater u;
        u.verbose = 1;
        u.callback_user_data = &r.messages;
        u.message_callback = on_message;
        u.server_port = scripted.port;
        u.file_delay_ms = ahead ? 0 : 1;
        if (full_window) {
            u.fetcher.window.size = u.fetcher.window.cap;
            u.fetcher.window.frozen = 1;
        }
        EXPECT_EQ(u.set_destination_path((parent + "/game").c_str()), 1);
        EXPECT_EQ(u.set_temp_download_file((parent + "/game/tmp/update.tmp").c_str()), 1);
        EXPECT_EQ(u.load_manifest((parent + "/m.lst").c_str()), 1);
        VoidPointerArray list;
        for (const auto &record : records)
            list.push(kvu_new_manifest_entry(record.first.c_str(),
                                             sha256_hex(record.second).c_str(),
                                             int32_t(record.second.size())));
        captured_stdout quiet;
        EXPECT_EQ(u.update_files("127.0.0.1", "", &list), update_ok);
        quiet.text();
        for (int32_t i = 0; i < list.count; i++)
            kvu_free_manifest_entry(static_cast<kvu_file_manifest_entry *>(list.get(i)));
        r.requests = requests();
        r.stats = u.stats;
        for (std::string &m : r.messages) { /* the same text for either directory */
            size_t at = m.find(parent);
            if (at != std::string::npos)
                m.replace(at, parent.size(), "PARENT");
        }
        return r;
    }
};

} // namespace

TEST_F(RequestAhead, ARunWithRequestsAheadLooksLikeOneWithout) {
    std::vector<std::pair<std::string, std::string>> records;
    for (int i = 0; i < 6; i++) {
        std::string body = random_bytes(size_t(3000 + 1000 * i), uint32_t(i + 1));
        write_file(docs.file("a" + std::to_string(i) + ".dat"), body);
        records.emplace_back("files/a" + std::to_string(i) + ".dat", body);
    }
    /* Between the good ones: an answer that never comes (the connection is
     * closed after the request), a 404, a record refused before any fetch
     * (a name in the launcher's own temporary directory: it must never be
     * requested), and a body that does not match its record. */
    records.insert(records.begin() + 1, {"close", "never served\n"});
    records.insert(records.begin() + 3, {"status/404", "never served\n"});
    records.insert(records.begin() + 5, {"tmp/planted.dat", "never served\n"});
    write_file(docs.file("wrong.dat"), "these bytes are not the record's\n");
    records.insert(records.begin() + 7, {"files/wrong.dat", "the record's bytes!\n"});

    temp_dir local;
    run_result without = run(local.file("plain"), records, false);
    run_result with = run(local.file("ahead"), records, true);

    /* The server keeps no by-hash objects: the first file's 404 there sends
     * the rest of the run by name, ahead or not. */
    std::vector<std::string> expected = {"GET /by-hash/" + sha256_hex(records[0].second) +
                                         " HTTP/1.1"};
    for (const auto &record : records) {
        if (record.first != "tmp/planted.dat")
            expected.push_back("GET /" + record.first + " HTTP/1.1");
    }
    EXPECT_EQ(without.requests, expected);
    /* The window starts with several requests out: each arrives once, the
     * first (which learns that the server keeps no objects) before any other. */
    ASSERT_FALSE(with.requests.empty());
    EXPECT_EQ(with.requests[0], expected[0]);
    std::sort(expected.begin(), expected.end());
    std::sort(with.requests.begin(), with.requests.end());
    EXPECT_EQ(with.requests, expected);
    EXPECT_EQ(with.messages, without.messages);
    EXPECT_EQ(with.stats.successfully_saved_file_count, 6);
    EXPECT_EQ(with.stats.failed_download_file_count, without.stats.failed_download_file_count);
    EXPECT_EQ(with.stats.failed_save_file_count, without.stats.failed_save_file_count);
    for (int i = 0; i < 6; i++) {
        std::string name = "a" + std::to_string(i) + ".dat";
        EXPECT_TRUE(read_file(local.file("ahead/game/files/" + name)) == read_file(docs.file(name)))
            << name;
    }
    EXPECT_FALSE(file_exists(local.file("ahead/game/close")));
    EXPECT_FALSE(file_exists(local.file("ahead/game/files/wrong.dat")));
}

/* With the window at its cap, many requests are out on as many connections
 * at once: the server may see them in another order, but each once, and the
 * player sees exactly what a sequential run shows. A file large enough to be
 * assembled takes its whole-file request sent ahead. */
TEST_F(RequestAhead, AParallelRunLooksLikeASequentialOne) {
    std::vector<std::pair<std::string, std::string>> records;
    for (int i = 0; i < 24; i++) {
        std::string body = random_bytes(size_t(500 + 700 * i), uint32_t(i + 40));
        write_file(docs.file("p" + std::to_string(i) + ".dat"), body);
        records.emplace_back("files/p" + std::to_string(i) + ".dat", body);
    }
    std::string large = random_bytes(size_t(300 * 1024), 99);
    write_file(docs.file("large.dat"), large);
    records.insert(records.begin() + 2, {"files/large.dat", large});
    records.insert(records.begin() + 4, {"close", "never served\n"});
    records.insert(records.begin() + 6, {"status/404", "never served\n"});
    records.insert(records.begin() + 8, {"tmp/planted.dat", "never served\n"});
    write_file(docs.file("wrong.dat"), "these bytes are not the record's\n");
    records.insert(records.begin() + 10, {"files/wrong.dat", "the record's bytes!\n"});

    temp_dir local;
    run_result sequential = run(local.file("plain"), records, false);
    run_result parallel = run(local.file("parallel"), records, true, true);

    std::vector<std::string> expected = {"GET /by-hash/" + sha256_hex(records[0].second) +
                                         " HTTP/1.1"};
    for (const auto &record : records) {
        if (record.first != "tmp/planted.dat")
            expected.push_back("GET /" + record.first + " HTTP/1.1");
    }
    std::sort(expected.begin(), expected.end());
    std::sort(parallel.requests.begin(), parallel.requests.end());
    EXPECT_EQ(parallel.requests, expected);
    EXPECT_EQ(parallel.messages, sequential.messages);
    EXPECT_EQ(parallel.stats.successfully_saved_file_count, 25);
    EXPECT_EQ(parallel.stats.failed_download_file_count,
              sequential.stats.failed_download_file_count);
    EXPECT_EQ(parallel.stats.failed_save_file_count, sequential.stats.failed_save_file_count);
    for (const auto &record : records) {
        bool placed =
            record.first.compare(0, 6, "files/") == 0 && record.first != "files/wrong.dat";
        EXPECT_EQ(file_exists(local.file("parallel/game/" + record.first)), placed) << record.first;
        if (placed) {
            EXPECT_TRUE(read_file(local.file("parallel/game/" + record.first)) == record.second)
                << record.first;
        }
    }
}

/* A server that keeps every file at its by-hash object as well: every
 * request goes there, ahead or not, the whole-file request of an assembled
 * file included, and nothing is asked by name. */
TEST_F(RequestAhead, ObjectsOfAByHashServerAreAllThatIsAskedFor) {
    std::vector<std::pair<std::string, std::string>> records;
    for (int i = 0; i < 10; i++) {
        std::string body = random_bytes(size_t(700 + 900 * i), uint32_t(i + 70));
        records.emplace_back("files/h" + std::to_string(i) + ".dat", body);
    }
    records.insert(records.begin() + 3, {"files/large.dat", random_bytes(300 * 1024, 98)});
    std::vector<std::string> expected;
    for (const auto &record : records) {
        write_file(docs.file("by-hash/" + sha256_hex(record.second)), record.second);
        expected.push_back("GET /by-hash/" + sha256_hex(record.second) + " HTTP/1.1");
    }
    temp_dir local;
    run_result sequential = run(local.file("plain"), records, false);
    run_result parallel = run(local.file("parallel"), records, true, true);
    EXPECT_EQ(sequential.requests, expected);
    std::sort(expected.begin(), expected.end());
    std::sort(parallel.requests.begin(), parallel.requests.end());
    EXPECT_EQ(parallel.requests, expected);
    EXPECT_EQ(parallel.messages, sequential.messages);
    EXPECT_EQ(parallel.stats.successfully_saved_file_count, 11);
    for (const auto &record : records)
        EXPECT_TRUE(read_file(local.file("parallel/game/" + record.first)) == record.second)
            << record.first;
}

/* Objects that stop partway (the first 404 there is taken for a server
 * without them): the requests already out ahead for objects are dropped and
 * go out again by name, so every later file is asked by name exactly once
 * and the player sees what a sequential run shows. */
TEST_F(RequestAhead, TheFirstMissingObjectSendsTheWindowByName) {
    std::vector<std::pair<std::string, std::string>> records;
    for (int i = 0; i < 12; i++) {
        std::string body = random_bytes(size_t(900 + 800 * i), uint32_t(i + 120));
        records.emplace_back("files/m" + std::to_string(i) + ".dat", body);
        write_file(docs.file("m" + std::to_string(i) + ".dat"), body); /* served as /files/NAME */
        if (i < 3)
            write_file(docs.file("by-hash/" + sha256_hex(body)), body);
    }
    temp_dir local;
    run_result sequential = run(local.file("plain"), records, false);
    run_result parallel = run(local.file("parallel"), records, true, true);
    std::vector<std::string> expected;
    for (int i = 0; i < 4; i++)
        expected.push_back("GET /by-hash/" + sha256_hex(records[size_t(i)].second) + " HTTP/1.1");
    for (int i = 3; i < 12; i++)
        expected.push_back("GET /" + records[size_t(i)].first + " HTTP/1.1");
    EXPECT_EQ(sequential.requests, expected);
    for (int i = 0; i < 12; i++) {
        std::string by_name = "GET /" + records[size_t(i)].first + " HTTP/1.1";
        EXPECT_EQ(std::count(parallel.requests.begin(), parallel.requests.end(), by_name),
                  i < 3 ? 0 : 1)
            << by_name;
    }
    EXPECT_EQ(parallel.messages, sequential.messages);
    EXPECT_EQ(sequential.stats.successfully_saved_file_count, 12);
    EXPECT_EQ(parallel.stats.successfully_saved_file_count, 12);
    for (const auto &record : records)
        EXPECT_TRUE(read_file(local.file("parallel/game/" + record.first)) == record.second)
            << record.first;
}

/* Every place of the window is used while a file arrives: with a window of
 * three, the current file's request and two more are out whenever a file
 * starts and at least two records follow it (the run's first file aside,
 * which goes out alone to learn whether the server keeps by-hash objects). */
struct window_probe {
    kvu_updater *updater;
    /* Requests out as each download starts, its own included. */
    std::vector<int32_t> ahead_at_start;
};

static void probe_message(void *user, const char *text) {
    auto *probe = static_cast<window_probe *>(user);
    if (std::string(text).rfind("Starting download of file", 0) == 0)
        probe->ahead_at_start.push_back(probe->updater->fetcher.ahead_count);
}

TEST_F(RequestAhead, EveryPlaceOfTheWindowIsUsedWhileAFileArrives) {
    VoidPointerArray list;
    for (int i = 0; i < 8; i++) {
        std::string body = random_bytes(size_t(2000 + 300 * i), uint32_t(i + 200));
        write_file(docs.file("w" + std::to_string(i) + ".dat"), body);
        list.push(kvu_new_manifest_entry(("files/w" + std::to_string(i) + ".dat").c_str(),
                                         sha256_hex(body).c_str(), int32_t(body.size())));
    }
    temp_dir local;
    write_file(local.file("m.lst"), "");
    kvu_updater u;
    window_probe probe = {&u, {}};
    u.verbose = 1;
    u.callback_user_data = &probe;
    u.message_callback = probe_message;
    u.server_port = scripted.port;
    u.fetcher.window.size = 3;
    u.fetcher.window.frozen = 1;
    ASSERT_EQ(u.set_destination_path(local.file("game").c_str()), 1);
    ASSERT_EQ(u.set_temp_download_file(local.file("game/tmp/update.tmp").c_str()), 1);
    ASSERT_EQ(u.load_manifest(local.file("m.lst").c_str()), 1);
    {
        captured_stdout quiet;
        EXPECT_EQ(u.update_files("127.0.0.1", "", &list), update_ok);
    }
    EXPECT_EQ(u.stats.successfully_saved_file_count, 8);
    /* The window's three (fewer only where fewer records remain); without
     * a pool of kept-alive connections no answer gives its connection back
     * early and no request rides behind another. */
    const std::vector<int32_t> least = {0, 3, 3, 3, 3, 3, 2, 1};
    ASSERT_EQ(probe.ahead_at_start.size(), least.size());
    for (size_t i = 0; i < least.size(); i++) {
        EXPECT_GE(probe.ahead_at_start[i], least[i]) << "file " << i;
        EXPECT_LE(probe.ahead_at_start[i], i == 0 ? 0 : 3) << "file " << i;
    }
    for (int32_t i = 0; i < list.count; i++)
        kvu_free_manifest_entry(static_cast<kvu_file_manifest_entry *>(list.get(i)));
}

/* A run that does not yet know whether the server keeps by-hash objects
 * sends its first request alone, but only until the server accepts it: the
 * server here holds the second half of that first object until another
 * request arrives, so a run that waited for the whole first file would
 * keep it waiting (5 s, then "timed out"). */
TEST_F(RequestAhead, TheFirstObjectAcceptedReleasesTheWindowBeforeItsBody) {
    std::vector<std::pair<std::string, std::string>> records;
    for (int i = 0; i < 6; i++) {
        std::string body =
            random_bytes(size_t(i == 0 ? 256 * 1024 : 3000 + 500 * i), uint32_t(i + 300));
        records.emplace_back("files/f" + std::to_string(i) + ".dat", body);
        write_file(docs.file("by-hash/" + sha256_hex(body)), body);
    }
    write_file(docs.file("by-hash/" + sha256_hex(records[0].second) + ".hold"), "");
    temp_dir local;
    run_result r = run(local.file("game-parent"), records, true);
    EXPECT_EQ(r.stats.successfully_saved_file_count, 6);
    std::string notes = read_file(docs.file("requests.log.conn"));
    EXPECT_NE(notes.find("HELD " + sha256_hex(records[0].second) + " released"), std::string::npos)
        << notes;
    EXPECT_EQ(r.requests.size(), records.size());
    for (const std::string &line : r.requests)
        EXPECT_EQ(line.rfind("GET /by-hash/", 0), 0u) << line;
    for (const auto &record : records)
        EXPECT_TRUE(read_file(local.file("game-parent/game/" + record.first)) == record.second)
            << record.first;
}
