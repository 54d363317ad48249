/*
 * Whole update runs against nginx on 127.0.0.1: the list is fetched and
 * inflated by the real fetch, every file comes through the real downloader,
 * and the result is checked on disk and in the statistics. Signed runs get
 * their certificate and statement made here with OpenSSL keys.
 */
#include "updater/updater.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <openssl/evp.h>
#include <string>
#include <unistd.h>
#include <vector>
#include <zlib.h>

#include "platform/file_system.h"
#include "support/diag.h"
#include "tests/common/local_servers.h"
#include "tests/common/test_util.h"
#include "trust/update_statement.h"

namespace {

const char HASH_A[] = "0123456789abcdef0123456789abcdef";
const char HASH_B[] = "fedcba9876543210fedcba9876543210";

std::string zlib_compress(const std::string &text) {
    uLongf size = compressBound(uLong(text.size()));
    std::string out(size, '\0');
    compress2(reinterpret_cast<Bytef *>(&out[0]), &size,
              reinterpret_cast<const Bytef *>(text.data()), uLong(text.size()), 9);
    out.resize(size);
    return out;
}

std::string list_line(const char *hash, size_t size, const std::string &name) {
    return std::string(hash) + " " + std::to_string(size) + " " + name + "\n";
}

struct messages {
    std::vector<std::string> lines;
    int count(const std::string &line) const {
        return int(std::count(lines.begin(), lines.end(), line));
    }
};

void on_message(void *user, const char *text) {
    static_cast<messages *>(user)->lines.push_back(text);
}

class UpdaterRun : public ::testing::Test {
  protected:
    temp_dir root;  /* nginx document root */
    temp_dir local; /* the player's side */
    local_server nginx;
    int32_t saved_mask = diag_mask;

    void SetUp() override {
        diag_set_mask(~0);
        ASSERT_TRUE(nginx.start_nginx(root.path)) << nginx.error;
    }
    void TearDown() override { diag_set_mask(saved_mask); }

    void publish(const std::string &name, const std::string &body) {
        write_file(root.file("vellmora/" + name), body);
    }
    void publish_list(const std::string &text) {
        write_file(root.file("vellmora/update_list.gz"), zlib_compress(text));
    }

    /* A set-up updater over local.path/game with the launcher's file names. */
    void set_up(kvu_updater &u, messages &m, int verbose) {
        u.verbose = verbose;
        u.callback_user_data = &m;
        u.message_callback = on_message;
        u.server_port = nginx.port;
        ASSERT_EQ(u.set_destination_path(local.file("game").c_str()), 1);
        ASSERT_EQ(u.set_temp_download_file(local.file("game/tmp/update.tmp").c_str()), 1);
        if (!file_exists(local.file("update_manifest.lst")))
            write_file(local.file("update_manifest.lst"), "");
        ASSERT_EQ(u.load_manifest(local.file("update_manifest.lst").c_str()), 1);
        u.load_exclude_list(local.file("update_exclude.lst").c_str());
    }
};

} // namespace

TEST_F(UpdaterRun, UpdatesWhatDiffersAndRecordsIt) {
    publish("a.txt", "alpha");
    publish("data/b b.bin", std::string(100000, 'b'));
    publish("same.txt", "server copy that must not be fetched");
    publish_list("# list\n" + list_line(HASH_A, 5, "a.txt") +
                 list_line(HASH_A, 100000, "data/b b.bin") + list_line(HASH_B, 4, "same.txt") +
                 list_line(HASH_A, 3, "excluded.txt") + list_line(HASH_A, 9, "missing.txt"));
    write_file(local.file("game/same.txt"), "mine");
    write_file(local.file("game/excluded.txt"), "local");
    write_file(local.file("update_manifest.lst"), list_line(HASH_B, 4, "same.txt"));
    write_file(local.file("update_exclude.lst"), "excluded.txt\n");

    messages m;
    {
        kvu_updater u;
        set_up(u, m, 0);
        ASSERT_EQ(u.run_update("127.0.0.1", "/vellmora", "update_list.gz"), update_ok);
        EXPECT_EQ(u.stats.remote_manifest_entry_count, 5);
        EXPECT_EQ(u.stats.exclude_manifest_file_count, 1);
        EXPECT_EQ(u.stats.expected_download_file_count, 3);
        EXPECT_EQ(u.stats.successfully_saved_file_count, 2);
        EXPECT_EQ(u.stats.failed_download_file_count, 1);
        EXPECT_EQ(u.stats.failed_save_file_count, 0);
        EXPECT_EQ(u.stats.expected_download_byte_count, 100014);
        EXPECT_EQ(u.stats.saved_bytes, 100005);
    }
    EXPECT_EQ(m.lines,
              (std::vector<std::string>{"Skipping file 'excluded.txt'.", "3 files to update.",
                                        "Unable to update file 'missing.txt' - download failed."}));
    EXPECT_EQ(read_file(local.file("game/a.txt")), "alpha");
    EXPECT_EQ(read_file(local.file("game/data/b b.bin")), std::string(100000, 'b'));
    EXPECT_EQ(read_file(local.file("game/same.txt")), "mine");
    EXPECT_EQ(read_file(local.file("game/excluded.txt")), "local");
    EXPECT_FALSE(file_exists(local.file("game/missing.txt")));

    /* The next run finds only the file the server still lacks. */
    publish("missing.txt", "now here!");
    messages again;
    kvu_updater u;
    set_up(u, again, 1);
    EXPECT_EQ(u.stats.local_manifest_initial_entry_count, 3);
    ASSERT_EQ(u.run_update("127.0.0.1", "/vellmora", "update_list.gz"), update_ok);
    EXPECT_EQ(u.stats.expected_download_file_count, 1);
    EXPECT_EQ(u.stats.successfully_saved_file_count, 1);
    EXPECT_EQ(again.count("File 'missing.txt' missing, should update."), 1);
    EXPECT_EQ(again.count("One file to update."), 1);
    EXPECT_EQ(again.count("Saving file manifest due to completion."), 1);
    EXPECT_EQ(read_file(local.file("game/missing.txt")), "now here!");
}

TEST_F(UpdaterRun, ListThatCannotBeFetchedGivesResultFour) {
    messages m;
    kvu_updater u;
    set_up(u, m, 0);
    EXPECT_EQ(u.run_update("127.0.0.1", "/vellmora", "update_list.gz"), update_fetch_failed);
    EXPECT_EQ(m.lines, std::vector<std::string>{"Error fetching update file 'update_list.gz' "
                                                "from remote server, aborting update."});
    publish("plain.txt", list_line(HASH_A, 1, "a"));
    EXPECT_EQ(u.run_update("127.0.0.1", "/vellmora", "plain.txt"), update_fetch_failed);
}

TEST_F(UpdaterRun, EmptyAndFullyExcludedListsDownloadNothing) {
    publish_list("# nothing yet\n");
    messages m;
    {
        kvu_updater u;
        set_up(u, m, 1);
        ASSERT_EQ(u.run_update("127.0.0.1", "/vellmora", "update_list.gz"), update_ok);
        EXPECT_EQ(u.stats.remote_manifest_entry_count, 0);
    }
    EXPECT_EQ(m.count("Everything appears to be up to date already."), 1);

    publish_list(list_line(HASH_A, 1, "x") + list_line(HASH_A, 1, "y"));
    write_file(local.file("update_exclude.lst"), "x\ny\n");
    messages quiet;
    kvu_updater u;
    set_up(u, quiet, 0);
    ASSERT_EQ(u.run_update("127.0.0.1", "/vellmora", "update_list.gz"), update_ok);
    EXPECT_EQ(u.stats.exclude_manifest_file_count, 2);
    EXPECT_EQ(u.stats.expected_download_file_count, 0);
    EXPECT_EQ(quiet.lines, (std::vector<std::string>{"Skipping file 'x'.", "Skipping file 'y'."}));
}

TEST_F(UpdaterRun, SixtyFiveFilesArriveInListOrder) {
    std::string list;
    std::vector<std::string> expected_order;
    for (int i = 64; i >= 0; i--) {
        std::string name = "f" + std::to_string(i) + ".dat";
        publish(name, name);
        list += list_line(HASH_A, name.size(), name);
        expected_order.push_back("Updating file '" + name + "'.");
    }
    publish_list(list);
    messages m;
    kvu_updater u;
    set_up(u, m, 1);
    ASSERT_EQ(u.run_update("127.0.0.1", "/vellmora", "update_list.gz"), update_ok);
    EXPECT_EQ(u.stats.successfully_saved_file_count, 65);
    std::vector<std::string> order;
    for (const std::string &line : m.lines)
        if (line.rfind("Updating file '", 0) == 0)
            order.push_back(line);
    EXPECT_EQ(order, expected_order);
    EXPECT_EQ(read_file(local.file("game/f37.dat")), "f37.dat");
}

/* Records that name the launcher's own files, names Windows cannot hold, and
 * a record whose manifest line would be cut (its tail forging a record of its
 * own) are refused before any fetch: the served bytes go nowhere, the
 * player's files stay, the manifest reads back, and the owner sees the
 * refused records as missing files. */
TEST_F(UpdaterRun, UnsafeRecordsAreRefusedBeforeTheyAreFetched) {
    /* Saved as "<32-char hash> <10 columns> <name>": 44 characters before the
     * name, so the line is cut after the name's 979th character and the rest
     * would read back as a record for vellmora.exe. */
    std::string long_name;
    for (int i = 0; i < 4; i++)
        long_name += std::string(240, char('a' + i)) + "/";
    long_name += std::string(1023 - 44 - long_name.size(), 'e');
    long_name += std::string(HASH_B) + " 5 vellmora.exe";
    const std::vector<std::string> refused = {
        "update_exclude.lst",
        "UPDATE_MANIFEST.LST",
        "update_manifest.lst.new",
        "tmp/update.tmp",
        "Tmp",
        "vellmora-launcher",
        "CON.txt",
        "data/lpt1",
        "data/name.",
        "data/a|b",
        "PROGRA~1/x",
        long_name,
    };
    std::string list = list_line(HASH_A, 2, "ok.txt");
    publish("ok.txt", "ok");
    for (const std::string &name : refused) {
        publish(name, "server bytes");
        list += list_line(HASH_A, 12, name);
    }
    publish_list(list);
    write_file(local.file("game/update_exclude.lst"), "config.ini\n");

    messages m;
    {
        kvu_updater u;
        u.windows_name_rules = 1; /* the Windows forms among them too */
        set_up(u, m, 0);
        ASSERT_EQ(u.run_update("127.0.0.1", "/vellmora", "update_list.gz"), update_ok);
        EXPECT_EQ(u.stats.expected_download_file_count, int32_t(refused.size()) + 1);
        EXPECT_EQ(u.stats.successfully_saved_file_count, 1);
        EXPECT_EQ(u.stats.failed_save_file_count, int32_t(refused.size()));
        EXPECT_EQ(u.stats.failed_download_file_count, 0);
    }
    for (const std::string &name : refused) {
        EXPECT_EQ(m.count("Unable to update file '" + name + "' - cannot create directory."), 1)
            << name;
        if (name != "update_exclude.lst") {
            EXPECT_FALSE(file_exists(local.file("game/" + name))) << name;
        }
    }
    EXPECT_EQ(read_file(local.file("game/update_exclude.lst")), "config.ini\n");
    EXPECT_EQ(read_file(local.file("game/ok.txt")), "ok");

    kvu_file_manifest manifest;
    ASSERT_EQ(manifest.read_file(local.file("update_manifest.lst").c_str()), 1);
    EXPECT_NE(manifest.find("ok.txt"), nullptr);
    EXPECT_EQ(manifest.find("vellmora.exe"), nullptr);

    /* Refused again on the next run: still missing, never placed. */
    messages again;
    kvu_updater u;
    u.windows_name_rules = 1;
    set_up(u, again, 0);
    ASSERT_EQ(u.run_update("127.0.0.1", "/vellmora", "update_list.gz"), update_ok);
    EXPECT_EQ(u.stats.expected_download_file_count, int32_t(refused.size()));
    EXPECT_EQ(u.stats.successfully_saved_file_count, 0);
}

namespace {

/* Clock of the signed runs below, set by each step. */
int64_t signed_run_now = 0;
int64_t signed_run_clock() {
    return signed_run_now;
}

/* body + the signature line, signed with key. */
std::string signed_document(EVP_PKEY *key, const bounded_string &body) {
    unsigned char signature[KVU_LIST_SIGNATURE_SIZE];
    size_t length = sizeof signature;
    EVP_MD_CTX *context = EVP_MD_CTX_new();
    EXPECT_EQ(EVP_DigestSignInit(context, nullptr, nullptr, nullptr, key), 1);
    EXPECT_EQ(EVP_DigestSign(context, signature, &length,
                             reinterpret_cast<const unsigned char *>(body.text),
                             size_t(body.length)),
              1);
    EVP_MD_CTX_free(context);
    bounded_string whole;
    whole.append(body.text);
    kvu_append_signature_line(&whole, signature);
    return whole.text;
}

} // namespace

/* The updater's clock decides expiry, and a newer statement is remembered
 * in the manifest before the list is read, so a failed list cannot undo it. */
TEST_F(UpdaterRun, SignedRunJudgesExpiryByItsClockAndRemembersVersionsFirst) {
    const int64_t t = 1800000000;
    EVP_PKEY *root_key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
    EVP_PKEY *signing_key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
    unsigned char root_public[KVU_LIST_PUBLIC_KEY_SIZE];
    kvu_key_certificate c{};
    size_t length = KVU_LIST_PUBLIC_KEY_SIZE;
    ASSERT_EQ(EVP_PKEY_get_raw_public_key(root_key, root_public, &length), 1);
    length = KVU_LIST_PUBLIC_KEY_SIZE;
    ASSERT_EQ(EVP_PKEY_get_raw_public_key(signing_key, c.signing_key, &length), 1);
    c.version = 3;
    c.expires = t + 100000;
    bounded_string body;
    ASSERT_TRUE(kvu_format_certificate_body(&c, &body));
    publish("update_list.gz.cert", signed_document(root_key, body));

    /* A signed list's records must carry the file's SHA-256. */
    unsigned char alpha_digest[KVU_SHA256_SIZE];
    unsigned int alpha_length = 0;
    ASSERT_EQ(EVP_Digest("alpha", 5, alpha_digest, &alpha_length, EVP_sha256(), nullptr), 1);
    char alpha_hex[65];
    kvu_sha256_hex(alpha_digest, alpha_hex);
    const std::string text = list_line(alpha_hex, 5, "a.txt");
    const std::string list = zlib_compress(text);
    auto publish_statement = [&](int64_t version) {
        kvu_update_statement s{};
        strcpy(s.root_path, "/vellmora");
        strcpy(s.list_name, "update_list.gz");
        s.compressed_length = int64_t(list.size());
        unsigned int digest_length = 0;
        EXPECT_EQ(EVP_Digest(list.data(), list.size(), s.compressed_sha256, &digest_length,
                             EVP_sha256(), nullptr),
                  1);
        s.inflated_length = int64_t(text.size());
        s.records = 1;
        s.version = version;
        s.expires = t + 1000;
        bounded_string statement_body;
        EXPECT_TRUE(kvu_format_statement_body(&s, &statement_body));
        publish("update_list.gz.statement", signed_document(signing_key, statement_body));
    };
    publish_statement(5);
    publish("update_list.gz", list);
    publish("a.txt", "alpha");

    auto run_at = [&](int64_t now, messages &m) {
        signed_run_now = now;
        kvu_updater u;
        set_up(u, m, 0);
        u.list_public_key = root_public;
        u.trust_clock = signed_run_clock;
        return u.run_update("127.0.0.1", "/vellmora", "update_list.gz");
    };
    const std::string manifest = local.file("update_manifest.lst");
    messages late;
    EXPECT_EQ(run_at(t + 1000 + KVU_CLOCK_SKEW_SECONDS + 1, late), update_fetch_failed);
    EXPECT_EQ(late.count(KVU_OUT_OF_DATE_MESSAGE), 1);
    EXPECT_FALSE(file_exists(local.file("game/a.txt")));
    EXPECT_EQ(read_file(manifest).find("# accepted-"), std::string::npos);

    messages in_time;
    EXPECT_EQ(run_at(t, in_time), update_ok);
    EXPECT_EQ(in_time.count(KVU_OUT_OF_DATE_MESSAGE), 0);
    EXPECT_EQ(read_file(local.file("game/a.txt")), "alpha");
    EXPECT_NE(read_file(manifest).find("# accepted-statement-version: 5\n"
                                       "# accepted-certificate-version: 3\n"),
              std::string::npos);

    /* Version 6 is signed, but its list is missing (served and kept): the
     * run fails, yet version 5 can no longer be replayed. */
    publish_statement(6);
    unlink(root.file("vellmora/update_list.gz").c_str());
    ASSERT_EQ(unlink(local.file("game/tmp/update_list.accepted").c_str()), 0);
    messages missing_list;
    EXPECT_EQ(run_at(t, missing_list), update_fetch_failed);
    EXPECT_NE(read_file(manifest).find("# accepted-statement-version: 6\n"), std::string::npos);
    publish_statement(5);
    publish("update_list.gz", list);
    messages replay;
    EXPECT_EQ(run_at(t, replay), update_fetch_failed);
    EXPECT_EQ(read_file(local.file("game/a.txt")), "alpha");

    EVP_PKEY_free(root_key);
    EVP_PKEY_free(signing_key);
}

/* An installation a release without today's name check made: the manifest
 * holds the names as the list spelled them. Spellings of the same file are
 * read as the plain name, and forms only Windows refuses are ordinary names
 * here; under Windows rules a held one stays installed without counting as
 * failed, while one the manifest lacks is refused as before. */
TEST_F(UpdaterRun, NamesAnEarlierReleaseInstalledStayInstalled) {
    const std::vector<std::string> held = {"./c.txt", "a//b.txt", "f~1.txt", "name.", "dir /x"};
    std::string list, manifest;
    for (const std::string &name : held) {
        list += list_line(HASH_A, 2, name);
        manifest += list_line(HASH_A, 2, name);
    }
    for (const char *file : {"c.txt", "a/b.txt", "f~1.txt", "name.", "dir /x"})
        write_file(local.file(std::string("game/") + file), "ok");
    publish("new~2.txt", "fresh");
    publish_list(list + list_line(HASH_A, 5, "new~2.txt") + list_line(HASH_A, 2, "../out.txt"));

    struct rules_case {
        int32_t windows;
        int32_t expected, saved, failed;
    };
    /* POSIX rules: only the new file and the name that leaves the directory
     * are listed. Windows rules: the new ~2 name is refused too, the held
     * Windows forms are kept. */
    for (const rules_case &c : {rules_case{0, 2, 1, 1}, rules_case{1, 2, 0, 2}}) {
        SCOPED_TRACE(c.windows);
        write_file(local.file("update_manifest.lst"), manifest);
        platform_remove_file(local.file("game/new~2.txt").c_str());
        messages m;
        kvu_updater u;
        u.windows_name_rules = c.windows;
        set_up(u, m, 1);
        ASSERT_EQ(u.run_update("127.0.0.1", "/vellmora", "update_list.gz"), update_ok);
        EXPECT_EQ(u.stats.expected_download_file_count, c.expected);
        EXPECT_EQ(u.stats.successfully_saved_file_count, c.saved);
        EXPECT_EQ(u.stats.failed_download_file_count + u.stats.failed_save_file_count, c.failed);
        EXPECT_EQ(m.count("File 'c.txt' missing, should update."), 0);
        EXPECT_EQ(m.count("Keeping installed file 'f~1.txt': its name cannot be updated on this "
                          "system."),
                  c.windows);
        EXPECT_EQ(m.count("Unable to update file '../out.txt' - cannot create directory."), 1);
        for (const char *file : {"c.txt", "a/b.txt", "f~1.txt", "name.", "dir /x"})
            EXPECT_EQ(read_file(local.file(std::string("game/") + file)), "ok") << file;
        EXPECT_EQ(file_exists(local.file("game/new~2.txt")), c.windows == 0);
    }
}
