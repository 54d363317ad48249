/*
 * Resume and delta updates of whole update_files runs against real servers
 * on 127.0.0.1: the scripted server (tests/common/scripted_http_server.py),
 * whose root path picks the fault (/rangecut/N cuts every answer after N
 * body bytes, /rangewrong/KIND answers ranges wrongly, /files ignores
 * ranges, /range serves them right), and nginx for delta runs against a real
 * static server. Every run ends with the file checked on disk and the bytes
 * the run fetched, which is what resume and delta exist to cut.
 */
#include "updater/updater.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <openssl/evp.h>
#include <string>
#include <vector>
#include <zlib.h>

#include "support/diag.h"
#include "tests/common/local_servers.h"
#include "tests/common/test_util.h"
#include "transfer/block_index.h"

namespace {

/* The index the publisher serves beside the file. */
std::string index_of(const std::string &body) {
    FILE *f = tmpfile();
    fwrite(body.data(), 1, body.size(), f);
    rewind(f);
    unsigned char *out = nullptr;
    size_t size = 0;
    EXPECT_EQ(kvu_block_index_build(f, KVU_BLOCK_SIZE, sha256_hex(body).c_str(), &out, &size), 1);
    fclose(f);
    std::string index(reinterpret_cast<char *>(out), size);
    free(out);
    return index;
}

std::string count_of(const std::string &text, const std::string &part) {
    int n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        n++;
    return std::to_string(n);
}

struct seen {
    std::vector<std::string> messages;
    std::vector<std::pair<double, double>> overall; /* (done, total) as the percentage sees it */
};

void on_message(void *user, const char *text) {
    static_cast<seen *>(user)->messages.push_back(text);
}

void on_overall(void *user, double done, double total) {
    static_cast<seen *>(user)->overall.emplace_back(done, total);
}

const size_t SIZE = 300000;

class ResumeDelta : public ::testing::Test {
  protected:
    temp_dir docs;  /* what the servers serve */
    temp_dir local; /* the player's side */
    local_server scripted;
    seen callbacks;
    int32_t saved_mask = diag_mask;

    void SetUp() override {
        diag_set_mask(~0 & ~DIAG_TRACE);
        ASSERT_TRUE(scripted.start_scripted(docs.path, docs.file("requests.log")))
            << scripted.error;
        write_file(local.file("m.lst"), "");
    }
    void TearDown() override { diag_set_mask(saved_mask); }

    std::string log() const { return read_file(docs.file("requests.log")); }
    std::string game(const std::string &name) const { return local.file("game/" + name); }
    std::string tmp(const std::string &name) const { return local.file("game/tmp/" + name); }

    /* One update_files run of the single record (name, body's SHA-256 and
     * size) under root on port; the updater's fetched and reused totals. */
    struct outcome {
        int32_t saved;
        double fetched, reused;
        std::string printed; /* what the run printed at the fixture's mask */
    };
    outcome run(const std::string &name, const std::string &body, const char *root,
                int32_t port = 0) {
        kvu_updater u;
        u.verbose = 1;
        callbacks = seen();
        u.callback_user_data = &callbacks;
        u.message_callback = on_message;
        u.overall_progress_callback = on_overall;
        u.server_port = port != 0 ? port : scripted.port;
        EXPECT_EQ(u.set_destination_path(local.file("game").c_str()), 1);
        EXPECT_EQ(u.set_temp_download_file(tmp("update.tmp").c_str()), 1);
        EXPECT_EQ(u.load_manifest(local.file("m.lst").c_str()), 1);
        kvu_file_manifest_entry *e =
            kvu_new_manifest_entry(name.c_str(), sha256_hex(body).c_str(), int32_t(body.size()));
        VoidPointerArray list;
        list.push(e);
        captured_stdout quiet;
        EXPECT_EQ(u.update_files("127.0.0.1", root, &list), update_ok);
        std::string printed = quiet.text();
        kvu_free_manifest_entry(e);
        return {u.stats.successfully_saved_file_count, u.fetched_bytes_total, u.reused_bytes_total,
                printed};
    }

    /* The bytes kept for the only partial, "" when there is none. */
    std::string kept() const {
        for (int k = 0; k < KVU_PARTIAL_SLOTS; k++) {
            std::string state = tmp("partial-" + std::to_string(k) + ".state");
            if (!file_exists(state))
                continue;
            int g = read_file(state)[17] - '0';
            return read_file(
                tmp("partial-" + std::to_string(k) + "-" + std::to_string(g) + ".part"));
        }
        return "";
    }
    bool no_partials() const {
        for (int k = 0; k < KVU_PARTIAL_SLOTS; k++) {
            if (file_exists(tmp("partial-" + std::to_string(k) + ".state")))
                return false;
        }
        return true;
    }
};

TEST_F(ResumeDelta, CutTransferResumesWithTheRestOnly) {
    std::string body = random_bytes(SIZE, 1);
    write_file(docs.file("big.bin"), body);
    /* Cut in the head (nothing kept), early and late in the body. */
    for (size_t cut : {size_t(0), size_t(1), size_t(123457), SIZE - 1}) {
        SCOPED_TRACE(cut);
        remove(game("big.bin").c_str());
        std::string root = cut == 0 ? "/rangehead" : "/rangecut/" + std::to_string(cut);
        outcome first = run("big.bin", body, root.c_str());
        EXPECT_EQ(first.saved, 0);
        EXPECT_FALSE(file_exists(game("big.bin")));
        EXPECT_EQ(kept(), body.substr(0, cut)) << "what arrived stays, named by its state";

        write_file(docs.file("requests.log"), "");
        outcome second = run("big.bin", body, "/range");
        EXPECT_EQ(second.saved, 1);
        EXPECT_EQ(read_file(game("big.bin")), body);
        EXPECT_EQ(second.fetched, double(SIZE - cut));
        EXPECT_EQ(second.reused, double(cut));
        /* The percentage counts only the bytes still to fetch. */
        ASSERT_FALSE(callbacks.overall.empty());
        EXPECT_EQ(callbacks.overall.back(), std::make_pair(double(SIZE - cut), double(SIZE - cut)));
        for (const auto &p : callbacks.overall)
            EXPECT_LE(p.first, p.second);
        const std::vector<std::string> &m = callbacks.messages;
        EXPECT_EQ(std::count(m.begin(), m.end(),
                             "In all: " + std::to_string(cut) + " bytes reused, " +
                                 std::to_string(SIZE - cut) + " bytes fetched."),
                  1);
        if (cut > 0) {
            EXPECT_NE(log().find("Range: bytes=" + std::to_string(cut) + "-" +
                                 std::to_string(SIZE - 1) + "\r\n"),
                      std::string::npos)
                << log();
        }
        EXPECT_TRUE(no_partials());
    }
}

TEST_F(ResumeDelta, SmallFileCutShortKeepsNoPartialAndIsFetchedWholeNextTime) {
    /* Below the partial threshold a cut transfer is simply fetched again. */
    const size_t small = KVU_PARTIAL_MIN_FILE_SIZE - 1;
    std::string body = random_bytes(small, 40);
    write_file(docs.file("small.bin"), body);
    outcome cut = run("small.bin", body, ("/rangecut/" + std::to_string(small / 2)).c_str());
    EXPECT_EQ(cut.saved, 0);
    EXPECT_TRUE(no_partials());
    EXPECT_FALSE(file_exists(game("small.bin")));
    write_file(docs.file("requests.log"), "");
    outcome whole = run("small.bin", body, "/range");
    EXPECT_EQ(whole.saved, 1);
    EXPECT_EQ(read_file(game("small.bin")), body);
    EXPECT_EQ(log().find("Range:"), std::string::npos) << log();
    EXPECT_TRUE(no_partials());
}

TEST_F(ResumeDelta, WholeFileKeptBeforeItsPlacementIsPlacedWithoutARequest) {
    std::string body = random_bytes(SIZE, 2);
    write_file(docs.file("big.bin"), body);
    /* A run killed after the last byte: state and all bytes, nothing placed. */
    run("big.bin", body, ("/rangecut/" + std::to_string(SIZE - 10)).c_str());
    std::string state = tmp("partial-0.state");
    ASSERT_TRUE(file_exists(state));
    write_file(tmp("partial-0-0.part"), body);
    write_file(docs.file("requests.log"), "");
    outcome o = run("big.bin", body, "/status/500");
    EXPECT_EQ(o.saved, 1);
    EXPECT_EQ(o.fetched, 0.0);
    EXPECT_EQ(read_file(game("big.bin")), body);
    EXPECT_EQ(log(), "");
    EXPECT_TRUE(no_partials());
}

TEST_F(ResumeDelta, WrongRangeAnswersKeepThePartialAndAWholeBodyStartsOver) {
    std::string body = random_bytes(SIZE, 3);
    write_file(docs.file("big.bin"), body);
    const size_t cut = 100000;
    run("big.bin", body, ("/rangecut/" + std::to_string(cut)).c_str());
    ASSERT_EQ(kept().size(), cut);
    for (const char *root : {"/rangewrong/first", "/rangewrong/total", "/rangewrong/length",
                             "/rangewrong/twice", "/rangewrong/unit"}) {
        SCOPED_TRACE(root);
        outcome o = run("big.bin", body, root);
        EXPECT_EQ(o.saved, 0);
        EXPECT_FALSE(file_exists(game("big.bin")));
        EXPECT_EQ(kept(), body.substr(0, cut)) << "no byte of a wrong answer is kept";
    }
    /* A server that ignores ranges: its 200 is not taken for the rest; the
     * file starts over with a plain request. */
    write_file(docs.file("requests.log"), "");
    outcome o = run("big.bin", body, "/files");
    EXPECT_EQ(o.saved, 1);
    EXPECT_EQ(read_file(game("big.bin")), body);
    std::string requests = log();
    EXPECT_EQ(count_of(requests, "GET /files/big.bin"), "2");
    /* The rest was asked for at the by-hash object first, which this server lacks. */
    EXPECT_EQ(count_of(requests, "GET /files/by-hash/"), "1");
    EXPECT_EQ(count_of(requests, "Range:"), "2");
    EXPECT_TRUE(no_partials());
}

TEST_F(ResumeDelta, PartialOfAnotherVersionOrDamagedIsNotTrusted) {
    std::string old_body = random_bytes(SIZE, 4);
    std::string new_body = random_bytes(SIZE, 5);
    write_file(docs.file("big.bin"), old_body);
    run("big.bin", old_body, "/rangecut/200000");
    ASSERT_EQ(kept().size(), 200000u);
    /* The record changed between the attempts: the old bytes are dropped
     * before anything is asked for, and the new version comes whole. */
    write_file(docs.file("big.bin"), new_body);
    write_file(docs.file("requests.log"), "");
    outcome o = run("big.bin", new_body, "/range");
    EXPECT_EQ(o.saved, 1);
    EXPECT_EQ(o.fetched, double(SIZE));
    EXPECT_EQ(read_file(game("big.bin")), new_body);
    EXPECT_EQ(count_of(log(), "Range:"), "0");

    /* Same version, but the kept bytes were damaged on disk: the check fails
     * and the file is fetched once more, whole. */
    remove(game("big.bin").c_str());
    run("big.bin", new_body, "/rangecut/150000");
    std::string damaged = kept();
    ASSERT_EQ(damaged.size(), 150000u);
    damaged[777] ^= 0x20;
    write_file(tmp("partial-0-0.part"), damaged);
    write_file(docs.file("requests.log"), "");
    o = run("big.bin", new_body, "/range");
    EXPECT_EQ(o.saved, 1);
    EXPECT_EQ(read_file(game("big.bin")), new_body);
    EXPECT_EQ(o.fetched, double(SIZE - 150000 + SIZE));
    EXPECT_TRUE(no_partials());
}

TEST_F(ResumeDelta, PartialOfAFileNoLongerToUpdateIsDropped) {
    std::string body = random_bytes(SIZE, 6);
    write_file(docs.file("big.bin"), body);
    run("big.bin", body, "/rangecut/1000");
    ASSERT_EQ(kept().size(), 1000u);
    /* The file arrived another way and the manifest records it: nothing is
     * left to update, and the partial goes with the run that finds so. */
    std::string record = sha256_hex(body) + " " + std::to_string(SIZE) + " big.bin\n";
    write_file(game("big.bin"), body);
    write_file(local.file("m.lst"), record);
    uLongf size = compressBound(uLong(record.size()));
    std::string packed(size, '\0');
    compress2(reinterpret_cast<Bytef *>(&packed[0]), &size,
              reinterpret_cast<const Bytef *>(record.data()), uLong(record.size()), 9);
    packed.resize(size);
    write_file(docs.file("list.z"), packed);
    kvu_updater u;
    u.server_port = scripted.port;
    ASSERT_EQ(u.set_destination_path(local.file("game").c_str()), 1);
    ASSERT_EQ(u.set_temp_download_file(tmp("update.tmp").c_str()), 1);
    ASSERT_EQ(u.load_manifest(local.file("m.lst").c_str()), 1);
    EXPECT_EQ(u.run_update("127.0.0.1", "/files", "list.z"), update_ok);
    EXPECT_EQ(u.stats.expected_download_file_count, 0);
    EXPECT_TRUE(no_partials());
    EXPECT_FALSE(file_exists(tmp("partial-0-0.part")));
}

/* Delta: an installed old version, the new one served with its index. */
class DeltaUpdate : public ResumeDelta {
  protected:
    static constexpr size_t BIG = 5 * 1024 * 1024;
    std::string old_body = random_bytes(BIG, 10);

    /* The old version installed and recorded; new_body and its index served. */
    void install_and_serve(const std::string &new_body, const std::string &index) {
        write_file(game("pack.bin"), old_body);
        write_file(local.file("m.lst"),
                   sha256_hex(old_body) + " " + std::to_string(BIG) + " pack.bin\n");
        write_file(docs.file("pack.bin"), new_body);
        if (!index.empty())
            write_file(docs.file("pack.bin.vellmora-blocks"), index);
        else
            remove(docs.file("pack.bin.vellmora-blocks").c_str());
    }
};

TEST_F(DeltaUpdate, OnlyChangedBlocksAreFetchedWhereverTheOthersMoved) {
    const size_t block = KVU_BLOCK_SIZE;
    struct {
        const char *what;
        std::string body;
        size_t most_fetched; /* the change and the blocks it touches */
    } cases[] = {
        {"changed in place",
         old_body.substr(0, 1000000) + random_bytes(70000, 11) + old_body.substr(1070000),
         70000 + 2 * block},
        {"inserted near the start",
         old_body.substr(0, 5000) + random_bytes(100000, 12) + old_body.substr(5000),
         100000 + 2 * block},
        {"deleted", old_body.substr(0, 2000000) + old_body.substr(2300000), 2 * block},
        {"blocks moved", old_body.substr(3 * 1024 * 1024) + old_body.substr(0, 3 * 1024 * 1024),
         2 * block},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::string index = index_of(c.body);
        install_and_serve(c.body, index);
        outcome o = run("pack.bin", c.body, "/range");
        EXPECT_EQ(o.saved, 1);
        EXPECT_EQ(read_file(game("pack.bin")), c.body);
        EXPECT_LE(o.fetched, double(c.most_fetched + index.size()));
        EXPECT_EQ(o.reused + o.fetched, double(c.body.size() + index.size()));
        EXPECT_TRUE(no_partials());
    }
    /* The same against nginx, a real static server. */
    local_server nginx;
    ASSERT_TRUE(nginx.start_nginx(docs.path)) << nginx.error;
    const auto &c = cases[1];
    install_and_serve(c.body, index_of(c.body));
    outcome o = run("pack.bin", c.body, "", nginx.port);
    EXPECT_EQ(o.saved, 1);
    EXPECT_EQ(read_file(game("pack.bin")), c.body);
    EXPECT_LE(o.fetched, double(c.most_fetched + index_of(c.body).size()));
}

/* The installed file is read only up to the size the manifest records: bytes
 * someone appended past it (here the very blocks the new version adds) are
 * never reused, and a file padded far beyond it costs no scan of the padding. */
TEST_F(DeltaUpdate, OldFileIsReadOnlyUpToItsRecordedSize) {
    std::string added = random_bytes(300000, 31);
    std::string new_body = old_body + added;
    install_and_serve(new_body, index_of(new_body));
    write_file(game("pack.bin"), old_body + added); /* grown past its record */
    outcome o = run("pack.bin", new_body, "/range");
    EXPECT_EQ(o.saved, 1);
    EXPECT_EQ(read_file(game("pack.bin")), new_body);
    EXPECT_GE(o.fetched, double(added.size()));
    EXPECT_EQ(o.reused, double(old_body.size()));
}

TEST_F(DeltaUpdate, FaultyIndexOrDamagedOldFileEndsInTheRightFile) {
    std::string new_body =
        old_body.substr(0, 4000000) + random_bytes(50000, 20) + old_body.substr(4050000);
    std::string good = index_of(new_body);
    /* An index whose blocks claim the old file's bytes for the new file's
     * places: its header fits this version, its records are another file's. */
    std::string forged = index_of(old_body);
    forged.replace(0, forged.find('\n', forged.find('\n') + 1),
                   good.substr(0, good.find('\n', good.find('\n') + 1)));
    std::string damaged_old = old_body;
    for (size_t at = 0; at < BIG; at += 1000000)
        damaged_old[at] ^= 1;
    struct {
        const char *what;
        std::string index;
        bool damage_old;
        bool full; /* at least the whole file fetched */
    } cases[] = {
        {"no index", "", false, true},
        {"truncated index", good.substr(0, good.size() / 2), false, true},
        {"index of another version", index_of(old_body), false, true},
        {"forged index", forged, false, true},
        {"damaged old file", good, true, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        install_and_serve(new_body, c.index);
        if (c.damage_old)
            write_file(game("pack.bin"), damaged_old);
        diag_set_mask(0); /* everything -v shows */
        outcome o = run("pack.bin", new_body, "/range");
        diag_set_mask(~0 & ~DIAG_TRACE);
        EXPECT_EQ(o.saved, 1);
        if (c.index.empty()) {
            /* A missing index is the normal fallback: one line says so. */
            EXPECT_EQ(o.printed.find("download failed"), std::string::npos) << o.printed;
            EXPECT_EQ(o.printed.find("http data fetch failed"), std::string::npos) << o.printed;
            EXPECT_NE(o.printed.find("kvu_updater::download_file() - file 'pack.bin': the server "
                                     "has no block index, so it is fetched whole.\n"),
                      std::string::npos)
                << o.printed;
        }
        EXPECT_EQ(read_file(game("pack.bin")), new_body);
        if (c.full) {
            EXPECT_GE(o.fetched, double(BIG));
        } else {
            EXPECT_LT(o.fetched, double(BIG) / 2) << "undamaged blocks are still reused";
        }
        EXPECT_TRUE(no_partials());
    }
}

TEST_F(DeltaUpdate, CutDeltaResumesFromWhatItAssembled) {
    std::string new_body = random_bytes(300000, 30) + old_body.substr(300000);
    install_and_serve(new_body, index_of(new_body));
    /* The first fetched range is cut: the assembled prefix stays. */
    outcome first = run("pack.bin", new_body, "/rangecut/100000");
    EXPECT_EQ(first.saved, 0);
    EXPECT_EQ(read_file(game("pack.bin")), old_body) << "the installed file is untouched";
    EXPECT_EQ(kept(), new_body.substr(0, 100000));
    outcome second = run("pack.bin", new_body, "/range");
    EXPECT_EQ(second.saved, 1);
    EXPECT_EQ(read_file(game("pack.bin")), new_body);
    EXPECT_LE(second.fetched,
              double(300000 - 100000 + 2 * KVU_BLOCK_SIZE + index_of(new_body).size()));
}

} // namespace
