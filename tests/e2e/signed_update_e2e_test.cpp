/*
 * End-to-end tests of authenticated updates: the launcher built with the
 * publisher's root public key (vellmora-launcher-e2e-signed, root key pair
 * made at build time) against the scripted server. Each test makes an online
 * signing key, has the root key certify it, and publishes with the real
 * vellmora-publish --sign --cert. Every change an attacker on the wire can
 * make to the list, its certificate and statement or a file must end with
 * nothing placed: the installed files stay exactly as they were, and the
 * manifest changes at most by a higher accepted version.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <functional>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include "tests/e2e/e2e_harness.h"

namespace {

const char signed_launcher[] = VELLMORA_E2E_SIGNED_LAUNCHER;
const char fetch_failed[] =
    "Error fetching update file 'update_list.gz' from remote server, aborting update.\n";
const char no_update_then_start[] =
    "Sorry, unable to contact server for updates.  Vellmora will try\n"
    "to update again next time you run it.\n\n"
    "Press return to start the game.\nVellmora v1 started.\n";
const char out_of_date[] =
    "The update server's data is out of date, so no update can be trusted now.\n";

std::string shell_word(const std::string &text) {
    return "'" + text + "'";
}

/* Runs vellmora-publish with the words of arguments (each quoted); its status. */
int publish_tool(const std::vector<std::string> &arguments) {
    std::string command = shell_word(VELLMORA_PUBLISH);
    for (const std::string &a : arguments)
        command += " " + shell_word(a);
    return system((command + " >/dev/null 2>&1").c_str());
}

/* gzip of count copies of line, made in slices so the text is never whole. */
std::string gzip_repeated(const std::string &line, long count) {
    std::string slice;
    for (int i = 0; i < 4096; i++)
        slice += line;
    z_stream z{};
    EXPECT_EQ(deflateInit2(&z, 9, Z_DEFLATED, 31, 9, Z_DEFAULT_STRATEGY), Z_OK);
    std::string out;
    std::string buffer(1 << 16, '\0');
    for (long done = 0; done < count; done += 4096) {
        z.next_in = reinterpret_cast<Bytef *>(&slice[0]);
        z.avail_in = uInt(slice.size());
        int flush = done + 4096 >= count ? Z_FINISH : Z_NO_FLUSH;
        do {
            z.next_out = reinterpret_cast<Bytef *>(&buffer[0]);
            z.avail_out = uInt(buffer.size());
            deflate(&z, flush);
            out.append(buffer, 0, buffer.size() - z.avail_out);
        } while (z.avail_out == 0);
    }
    deflateEnd(&z);
    return out;
}

std::string seconds_from_now(long offset) {
    return std::to_string(long(time(nullptr)) + offset);
}

class SignedUpdateE2E : public e2e_game_test {
  protected:
    std::string served = docroot + "/vellmora";
    const std::string root_key = VELLMORA_E2E_PRIVATE_KEY;
    static_assert(sizeof VELLMORA_E2E_PRIVATE_KEY > 1, "the build names the test root key");
    std::string keys = work.file("keys");
    const std::vector<std::string> sign = {"--sign", keys + "/signing.pem", "--cert",
                                           keys + "/signing.cert"};
    const std::map<std::string, std::string> data = {
        {"data/a.dat", "alpha version 1\n"},
        {"readme.txt", "Read me, version 1.\n"},
    };

    /* A new signing key NAME.pem / NAME.pub certified by root into NAME.cert. */
    void make_signing_key(const std::string &name, const std::string &root,
                          const std::vector<std::string> &certify_options = {}) {
        ASSERT_EQ(publish_tool(
                      {"--generate-key", keys + "/" + name + ".pem", keys + "/" + name + ".pub"}),
                  0);
        certify(name, root, certify_options);
    }
    void certify(const std::string &name, const std::string &root,
                 const std::vector<std::string> &options = {}) {
        std::vector<std::string> arguments = {"--certify", root, keys + "/" + name + ".pub",
                                              keys + "/" + name + ".cert"};
        arguments.insert(arguments.end(), options.begin(), options.end());
        ASSERT_EQ(publish_tool(arguments), 0);
    }
    std::vector<std::string> signed_with(const std::string &name,
                                         const std::vector<std::string> &more = {}) {
        std::vector<std::string> options = {"--sign", keys + "/" + name + ".pem", "--cert",
                                            keys + "/" + name + ".cert"};
        options.insert(options.end(), more.begin(), more.end());
        return options;
    }

    void SetUp() override {
        write_file(keys + "/.keep", "");
        make_signing_key("signing", root_key);
        make_game_build(build, "v1", data);
        publish_game(build, docroot, sign);
        make_fresh_game_dir(game);
        write_file(work.file("server/.keep"), "");
        ASSERT_TRUE(server.start_scripted(docroot, work.file("server"))) << server.error;
    }

    launcher_run run(const std::vector<std::string> &arguments = {}) {
        return run_launcher_program(signed_launcher, game, arguments);
    }

    void install() {
        launcher_run r = run();
        ASSERT_EQ(r.output, "3 files to update.\n3/3 files successfully updated.\n"
                            "Vellmora v1 started.\n")
            << r.errors;
    }

    /* What lies in the game directory: every file and the manifest text. */
    std::map<std::string, std::string> game_state() {
        std::map<std::string, std::string> state;
        for (const char *name : {"vellmora.exe", "data/a.dat", "readme.txt", "update_manifest.lst"})
            state[name] = read_file(game + "/" + name);
        return state;
    }
    /* game_state with the manifest's records in place of its text: what a
     * refused file must leave, while an accepted statement may still raise
     * the remembered version. */
    std::map<std::string, std::string> files_and_records() {
        std::map<std::string, std::string> state = game_state();
        state.erase("update_manifest.lst");
        for (const auto &record : installed_manifest(game))
            state["record " + record.first] = record.second;
        return state;
    }
};

/* The "# accepted-...-version: N" line of the game's manifest, or -1. */
long long accepted_version(const std::string &game_dir, const std::string &what) {
    std::string text = read_file(game_dir + "/update_manifest.lst");
    std::string head = "# accepted-" + what + "-version: ";
    size_t at = text.find(head);
    return at == std::string::npos ? -1 : std::stoll(text.substr(at + head.size()));
}

TEST_F(SignedUpdateE2E, SignedListUpdatesAfterItsCertificateAndStatement) {
    remove_by_hash_objects(docroot);
    install();
    EXPECT_EQ(installed_manifest(game), records_of_text(published_list(docroot)));
    EXPECT_EQ(read_file(game + "/data/a.dat"), "alpha version 1\n");
    std::vector<std::string> seen = server.requests();
    ASSERT_GE(seen.size(), 3u);
    EXPECT_EQ(seen[0], "GET /vellmora/update_list.gz.cert HTTP/1.1");
    EXPECT_EQ(seen[1], "GET /vellmora/update_list.gz.statement HTTP/1.1");
    /* A server without by-hash objects: the list's object is asked for first. */
    EXPECT_EQ(seen[2], by_hash_request(sha256_hex(read_file(served + "/update_list.gz"))));
    EXPECT_EQ(seen[3], "GET /vellmora/update_list.gz HTTP/1.1");
    long long v1 = accepted_version(game, "statement");
    EXPECT_GT(v1, 0);
    EXPECT_GT(accepted_version(game, "certificate"), 0);

    write_file(build + "/data/a.dat", "alpha version 2, signed\n");
    publish_game(build, docroot, sign);
    launcher_run r = run();
    EXPECT_EQ(r.output,
              "One file to update.\n1/1 files successfully updated.\nVellmora v1 started.\n");
    EXPECT_EQ(read_file(game + "/data/a.dat"), "alpha version 2, signed\n");
    EXPECT_EQ(accepted_version(game, "statement"), v1 + 1);

    /* The same publication fetched again is accepted: nothing to do. */
    r = run();
    EXPECT_EQ(r.output, "Vellmora v1 started.\n") << r.errors;
}

TEST_F(SignedUpdateE2E, ReplayedOlderPublicationIsRefusedNamingBothVersions) {
    install();
    const std::string v1_dir = work.file("v1-served");
    ASSERT_EQ(system(("cp -a " + shell_word(served) + " " + shell_word(v1_dir)).c_str()), 0);
    long long v1 = accepted_version(game, "statement");

    write_file(build + "/data/a.dat", "alpha version 2\n");
    publish_game(build, docroot, sign);
    ASSERT_EQ(run().output,
              "One file to update.\n1/1 files successfully updated.\nVellmora v1 started.\n");
    std::map<std::string, std::string> before = game_state();

    /* The attacker serves version 1 again, every file of it. */
    ASSERT_EQ(system(("rm -rf " + shell_word(served) + " && cp -a " + shell_word(v1_dir) + " " +
                      shell_word(served))
                         .c_str()),
              0);
    launcher_run r = run({"-v"});
    EXPECT_NE(r.output.find("update statement version " + std::to_string(v1) +
                            " is older than version " + std::to_string(v1 + 1) +
                            " accepted before '/vellmora/update_list.gz'."),
              std::string::npos)
        << r.output;
    EXPECT_EQ(game_state(), before);
    EXPECT_EQ(read_file(game + "/data/a.dat"), "alpha version 2\n");
}

TEST_F(SignedUpdateE2E, ExpiryIsJudgedWithAFiveMinuteClockSkew) {
    install();
    std::map<std::string, std::string> before = game_state();
    write_file(build + "/data/a.dat", "alpha version 2\n");

    /* Expired beyond the skew: refused with the player's message, game starts. */
    publish_game(build, docroot, signed_with("signing", {"--expires-at", seconds_from_now(-400)}));
    launcher_run r = run();
    EXPECT_EQ(r.output, std::string(out_of_date) + fetch_failed + no_update_then_start);
    EXPECT_EQ(game_state(), before);

    /* A certificate past expiry: the same message. The statement is fresh. */
    publish_game(build, docroot, sign);
    certify("signing", root_key, {"--expires-at", seconds_from_now(-400)});
    std::string expired_certificate = read_file(keys + "/signing.cert");
    write_file(served + "/update_list.gz.cert", expired_certificate);
    r = run();
    EXPECT_EQ(r.output, std::string(out_of_date) + fetch_failed + no_update_then_start);
    EXPECT_EQ(game_state(), before);

    /* Expired by less than the skew: still trusted. */
    certify("signing", root_key);
    publish_game(build, docroot, signed_with("signing", {"--expires-at", seconds_from_now(-100)}));
    r = run();
    EXPECT_EQ(r.output,
              "One file to update.\n1/1 files successfully updated.\nVellmora v1 started.\n");
    EXPECT_EQ(read_file(game + "/data/a.dat"), "alpha version 2\n");
}

TEST_F(SignedUpdateE2E, ListsAnAttackerChangedAreRefusedWithoutTouchingAFile) {
    /* Rules, faults and counts by name: a server published before by-hash objects. */
    remove_by_hash_objects(docroot);
    install();
    std::string list = served + "/update_list.gz";
    std::string certificate = list + ".cert", statement = list + ".statement";
    /* Another root the launcher does not know, certifying the real signing key. */
    ASSERT_EQ(publish_tool({"--generate-key", keys + "/other-root.pem", keys + "/other-root.pub"}),
              0);
    make_signing_key("stranger", keys + "/other-root.pem");
    /* A signing key of the real root... and one no root certified (certificate of another). */
    make_signing_key("second", root_key);

    struct refused_case {
        const char *what;
        std::function<void()> tamper; /* runs after version 2 was published, signed */
        std::string reason;           /* the diagnostic -v shows */
    };
    const std::string list_path = " '/vellmora/update_list.gz'.";
    const refused_case cases[] = {
        {"one byte of the list changed (the gzip header's time: same records)",
         [&] {
             std::string bytes = read_file(list);
             bytes[4] = char(bytes[4] ^ 1);
             write_file(list, bytes);
         },
         "http_fetch_remote_manifest_data::fetch_signed(), update list differs from the SHA-256 "
         "of its statement" +
             list_path},
        {"a list longer than its statement",
         [&] { write_file(list, read_file(list) + std::string(70000, '\0')); },
         "http_fetch_remote_manifest_data: update list longer than its statement, reading "
         "stopped."},
        {"a list shorter than its statement",
         [&] {
             std::string bytes = read_file(list);
             write_file(list, bytes.substr(0, bytes.size() - 1));
         },
         "http_fetch_remote_manifest_data::fetch_signed(), update list is shorter than its "
         "statement" +
             list_path},
        {"a statement signed by a key the certificate does not name",
         [&] {
             publish_game(build, docroot, signed_with("second"));
             remove_by_hash_objects(docroot);
             write_file(certificate, read_file(keys + "/signing.cert"));
         },
         "kvu_updater::fetch_trusted_list(), update statement is malformed or not signed by the "
         "certified key" +
             list_path},
        {"a certificate signed by another root",
         [&] { publish_game(build, docroot, signed_with("stranger")); },
         "kvu_updater::fetch_trusted_list(), key certificate is malformed or not signed by the "
         "root key" +
             list_path},
        {"a missing certificate", [&] { unlink(certificate.c_str()); },
         "kvu_updater::fetch_trusted_list(), key certificate missing "
         "'/vellmora/update_list.gz.cert'."},
        {"a missing statement", [&] { unlink(statement.c_str()); },
         "kvu_updater::fetch_trusted_list(), update statement missing "
         "'/vellmora/update_list.gz.statement'."},
        {"an oversized statement",
         [&] { write_file(statement, read_file(statement) + std::string(4000, '#')); },
         "kvu_updater::fetch_trusted_list(), update statement longer than 4096 bytes "
         "'/vellmora/update_list.gz.statement'."},
        {"a list signed for another list name",
         [&] {
             publish_game(build, docroot, signed_with("signing", {"--list-name", "beta_list.gz"}));
             remove_by_hash_objects(docroot);
             rename((served + "/beta_list.gz").c_str(), list.c_str());
             rename((served + "/beta_list.gz.statement").c_str(), statement.c_str());
         },
         "kvu_updater::fetch_trusted_list(), update statement is for another root path or list "
         "name" +
             list_path},
        {"a list signed for another root path",
         [&] {
             publish_game(build, work.file("beta"),
                          signed_with("signing", {"--root-path", "/beta"}));
             remove_by_hash_objects(docroot);
             write_file(list, read_file(work.file("beta/beta/update_list.gz")));
             write_file(statement, read_file(work.file("beta/beta/update_list.gz.statement")));
         },
         "kvu_updater::fetch_trusted_list(), update statement is for another root path or list "
         "name" +
             list_path},
    };
    std::map<std::string, std::string> before = game_state();
    std::map<std::string, std::string> records_before = installed_manifest(game);
    write_file(build + "/data/a.dat", "alpha version 2 from the attacker\n");
    for (const refused_case &c : cases) {
        SCOPED_TRACE(c.what);
        publish_game(build, docroot, sign);
        remove_by_hash_objects(docroot);
        c.tamper();
        size_t requests_before = server.requests().size();
        launcher_run r = run();
        EXPECT_EQ(r.output, std::string(fetch_failed) + no_update_then_start);
        /* The files stay; the manifest may only have learnt a higher version. */
        std::map<std::string, std::string> now = game_state();
        EXPECT_EQ(installed_manifest(game), records_before);
        now.erase("update_manifest.lst");
        std::map<std::string, std::string> files_before = before;
        files_before.erase("update_manifest.lst");
        EXPECT_EQ(now, files_before);
        /* No game file was even asked for. */
        std::vector<std::string> seen = server.requests();
        for (size_t i = requests_before; i < seen.size(); i++)
            EXPECT_EQ(seen[i].find("/vellmora/data/"), std::string::npos) << seen[i];

        r = run({"-v"});
        EXPECT_NE(r.output.find("Error in " + c.reason + "\n"), std::string::npos) << r.output;
        EXPECT_EQ(read_file(game + "/data/a.dat"), "alpha version 1\n");
    }
}

TEST_F(SignedUpdateE2E, HostileListOfTensOfMillionsOfRecordsStaysWithinTheSignedSizes) {
    install();
    std::map<std::string, std::string> before = files_and_records();
    /* 20 million records, about 1.4 GB of text parsed in full; a few MB on the wire. */
    const std::string line = "0123456789abcdef0123456789abcdef 1 data/x\n";
    std::string hostile = gzip_repeated(line, 20000000);
    write_file(build + "/data/a.dat", "alpha version 2\n");
    struct hostile_case {
        const char *what;
        std::string served; /* the list path as served */
        std::string reason;
    };
    const hostile_case cases[] = {
        {"the hostile list in place of the signed one", "/update_list.gz",
         "update list longer than its statement, reading stopped."},
        {"the signed list followed by the hostile one (bytes past the stream's end)",
         "/update_list.gz+", "update list longer than its statement, reading stopped."},
        /* Exactly the signed length, so only what it inflates to can stop it
         * before the digest is known at the end. */
        {"the hostile list cut to the signed length", "cut",
         "update list inflates past its statement, reading stopped."},
    };
    for (const hostile_case &c : cases) {
        SCOPED_TRACE(c.what);
        publish_game(build, docroot, sign);
        std::string list = served + "/update_list.gz";
        std::string signed_list = read_file(list);
        write_file(list, c.served == "cut"               ? hostile.substr(0, signed_list.size())
                         : c.served == "/update_list.gz" ? hostile
                                                         : signed_list + hostile);
        launcher_run r = run({"-v"});
        EXPECT_NE(r.output.find("Error in http_fetch_remote_manifest_data: " + c.reason),
                  std::string::npos)
            << r.output;
        EXPECT_EQ(files_and_records(), before);
        /* The next publication must not read the hostile list (the publisher
         * reads the list it replaces): the peak below is the launcher's. */
        ASSERT_EQ(unlink(list.c_str()), 0);
    }
    /* Peak memory of every launcher run so far: bounded by the signed sizes
     * (a few records), far below what parsing the hostile list would take. */
    struct rusage usage;
    ASSERT_EQ(getrusage(RUSAGE_CHILDREN, &usage), 0);
    EXPECT_LT(usage.ru_maxrss, 200L * 1024) << "peak KiB of a child process";
}

TEST_F(SignedUpdateE2E, RotatedSigningKeyTakesOverAndTheRetiredOneIsRefused) {
    install();
    /* The old key and its certificate, as an attacker who stole them has them. */
    const std::string old_certificate = read_file(keys + "/signing.cert");
    ASSERT_EQ(publish_tool({"--generate-key", keys + "/next.pem", keys + "/next.pub"}), 0);
    /* Certified into the old certificate's file: the version grows by one. */
    write_file(keys + "/next.cert", old_certificate);
    certify("next", root_key);
    long long old_version = accepted_version(game, "certificate");

    write_file(build + "/data/a.dat", "alpha version 2, next key\n");
    publish_game(build, docroot, signed_with("next"));
    launcher_run r = run();
    EXPECT_EQ(r.output,
              "One file to update.\n1/1 files successfully updated.\nVellmora v1 started.\n");
    EXPECT_EQ(accepted_version(game, "certificate"), old_version + 1);

    /* The retired key signs a newer-looking publication with its old certificate. */
    std::map<std::string, std::string> before = game_state();
    write_file(build + "/data/a.dat", "alpha version 3, stolen key\n");
    publish_game(
        build, docroot,
        signed_with("signing", {"--version", "999999999999", "--expires-at", "999999999999"}));
    r = run({"-v"});
    EXPECT_NE(r.output.find("key certificate version " + std::to_string(old_version) +
                            " is older than version " + std::to_string(old_version + 1) +
                            " accepted before"),
              std::string::npos)
        << r.output;
    EXPECT_EQ(game_state(), before);
}

/*
 * A leaked signing key signs a publication of a version far ahead (as far as
 * its own expiry allows). Launchers accept it, and the publisher's own key
 * is then locked out; the root certifies a new signing key, whose
 * certificate starts the statement versions afresh: the publisher's default
 * version is accepted again, and the leaked key's documents stay refused.
 */
TEST_F(SignedUpdateE2E, LeakedKeyFarAheadIsUndoneByCertifyingANewKey) {
    install();
    const std::string far = "999999999999999999";
    write_file(build + "/data/a.dat", "alpha, the leaked key's\n");
    publish_game(build, docroot, signed_with("signing", {"--version", far, "--expires-at", far}));
    const std::string leaked_served = work.file("leaked-served");
    ASSERT_EQ(system(("cp -a " + shell_word(served) + " " + shell_word(leaked_served)).c_str()), 0);
    launcher_run r = run();
    EXPECT_EQ(r.output,
              "One file to update.\n1/1 files successfully updated.\nVellmora v1 started.\n")
        << r.errors;
    EXPECT_EQ(accepted_version(game, "statement"), std::stoll(far));
    const long long old_certificate = accepted_version(game, "certificate");

    /* The old key at an ordinary version: below the floor the leak set. */
    write_file(build + "/data/a.dat", "alpha, the publisher's\n");
    publish_game(build, docroot, signed_with("signing", {"--version", seconds_from_now(0)}));
    std::map<std::string, std::string> locked = game_state();
    r = run({"-v"});
    EXPECT_NE(r.output.find("update statement version "), std::string::npos) << r.output;
    EXPECT_NE(r.output.find(" is older than version " + far + " accepted before"),
              std::string::npos)
        << r.output;
    EXPECT_EQ(game_state(), locked);

    /* The root certifies a new key (into the old certificate's file: the
     * version grows by one); the publisher signs with the defaults. */
    ASSERT_EQ(publish_tool({"--generate-key", keys + "/next.pem", keys + "/next.pub"}), 0);
    write_file(keys + "/next.cert", read_file(keys + "/signing.cert"));
    certify("next", root_key);
    publish_game(build, docroot, signed_with("next"));
    r = run();
    EXPECT_EQ(r.output,
              "One file to update.\n1/1 files successfully updated.\nVellmora v1 started.\n")
        << r.errors;
    EXPECT_EQ(read_file(game + "/data/a.dat"), "alpha, the publisher's\n");
    EXPECT_EQ(accepted_version(game, "certificate"), old_certificate + 1);
    const long long fresh = accepted_version(game, "statement");
    EXPECT_GT(fresh, 0);
    EXPECT_LT(fresh, std::stoll(far));
    EXPECT_LE(fresh, (long long)time(nullptr) + 60);

    /* The leaked publication served again: its certificate is a rollback. */
    std::map<std::string, std::string> recovered = game_state();
    const std::string recovered_served = work.file("recovered-served");
    ASSERT_EQ(system(("cp -a " + shell_word(served) + " " + shell_word(recovered_served)).c_str()),
              0);
    ASSERT_EQ(system(("rm -rf " + shell_word(served) + " && cp -a " + shell_word(leaked_served) +
                      " " + shell_word(served))
                         .c_str()),
              0);
    r = run({"-v"});
    EXPECT_NE(r.output.find("key certificate version " + std::to_string(old_certificate) +
                            " is older than version " + std::to_string(old_certificate + 1) +
                            " accepted before"),
              std::string::npos)
        << r.output;
    EXPECT_EQ(game_state(), recovered);

    /* Publishing goes on from the fresh version. */
    ASSERT_EQ(system(("rm -rf " + shell_word(served) + " && cp -a " + shell_word(recovered_served) +
                      " " + shell_word(served))
                         .c_str()),
              0);
    write_file(build + "/data/a.dat", "alpha, next again\n");
    publish_game(build, docroot, signed_with("next"));
    r = run();
    EXPECT_EQ(r.output,
              "One file to update.\n1/1 files successfully updated.\nVellmora v1 started.\n")
        << r.errors;
    EXPECT_EQ(accepted_version(game, "statement"), fresh + 1);
}

TEST_F(SignedUpdateE2E, FileThatDiffersFromItsRecordIsNotPlaced) {
    install();
    std::map<std::string, std::string> before = files_and_records();
    const std::string v2 = "alpha version 2: 23 b.\n";
    write_file(build + "/data/a.dat", v2);
    ASSERT_EQ(v2.size(), 23u);
    struct file_case {
        const char *what;
        std::string served_bytes;
        std::string reason;
    };
    const file_case cases[] = {
        {"same size, other bytes", "alpha version 2: 23 B.\n",
         "file 'data/a.dat' does not match the SHA-256 of its record."},
        {"shorter than its size", v2.substr(0, 22),
         "file 'data/a.dat' has 22 bytes, its record states 23."},
        {"longer than its size", v2 + std::string(100000, 'z'),
         "file 'data/a.dat' is longer than the 23 bytes its record states."},
    };
    for (const file_case &c : cases) {
        SCOPED_TRACE(c.what);
        publish_game(build, docroot, sign);
        write_file(served + "/data/a.dat", c.served_bytes);
        launcher_run r = run({"-v"});
        EXPECT_NE(r.output.find("Error in kvu_updater::download_file(), " + c.reason + "\n"),
                  std::string::npos)
            << r.output;
        EXPECT_NE(r.output.find("Unable to update file 'data/a.dat' - download failed.\n"),
                  std::string::npos);
        EXPECT_NE(r.output.find("Unable to download updates.  Please try again later.\n"),
                  std::string::npos);
        EXPECT_EQ(files_and_records(), before);
        EXPECT_FALSE(file_exists(game + "/tmp/update.tmp"));
    }

    /* The file as published is placed. */
    publish_game(build, docroot, sign);
    launcher_run r = run();
    EXPECT_EQ(r.output,
              "One file to update.\n1/1 files successfully updated.\nVellmora v1 started.\n");
    EXPECT_EQ(read_file(game + "/data/a.dat"), v2);
}

/* Removes a file, link, FIFO or empty directory at path. */
void remove_path(const std::string &path) {
    if (unlink(path.c_str()) != 0)
        rmdir(path.c_str());
}

/* How many of the server's requests since the first `since` asked for the list itself. */
size_t list_requests(const std::vector<std::string> &seen, size_t since) {
    size_t count = 0;
    for (size_t i = since; i < seen.size(); i++)
        count += seen[i] == "GET /vellmora/update_list.gz HTTP/1.1";
    return count;
}

/* Against nginx with by-hash objects the list and every file are asked for
 * at their objects (the certificate and statement by name); against a
 * server published before them, the list's object costs one 404 and the
 * rest of the run goes by name. The player reads the same either way. */
TEST_F(SignedUpdateE2E, ByHashServerIsAskedForObjectsAndAnOldServerForOneMore) {
    server.stop();
    ASSERT_TRUE(server.start_nginx(docroot, work.file("server"))) << server.error;
    const std::vector<std::string> signed_documents = {
        "GET /vellmora/update_list.gz.cert HTTP/1.1",
        "GET /vellmora/update_list.gz.statement HTTP/1.1"};
    install();
    std::vector<std::string> expected = {
        by_hash_request(sha256_hex(read_file(served + "/update_list.gz")))};
    for (const auto &record : records_of_text(published_list(docroot)))
        expected.push_back(by_hash_request(record.second.substr(0, 64)));
    std::sort(expected.begin(), expected.end());
    expected.insert(expected.begin(), signed_documents.begin(), signed_documents.end());
    std::vector<std::string> seen = server.requests();
    for (int i = 0; i < 100 && seen.size() < expected.size(); i++) {
        usleep(20000);
        seen = server.requests();
    }
    ASSERT_GE(seen.size(), 2u);
    std::sort(seen.begin() + 2, seen.end()); /* files may arrive in any order */
    EXPECT_EQ(seen, expected);

    const std::string one_file =
        "One file to update.\n1/1 files successfully updated.\nVellmora v1 started.\n";
    write_file(build + "/data/a.dat", "alpha version 2, by name\n");
    publish_game(build, docroot, sign);
    remove_by_hash_objects(docroot);
    size_t before = server.requests().size();
    EXPECT_EQ(run().output, one_file);
    EXPECT_EQ(read_file(game + "/data/a.dat"), "alpha version 2, by name\n");
    expected = signed_documents;
    expected.push_back(by_hash_request(sha256_hex(read_file(served + "/update_list.gz"))));
    expected.push_back("GET /vellmora/update_list.gz HTTP/1.1");
    expected.push_back("GET /vellmora/data/a.dat HTTP/1.1");
    for (int i = 0; i < 100 && server.requests().size() < before + expected.size(); i++)
        usleep(20000);
    seen = server.requests();
    EXPECT_EQ(std::vector<std::string>(seen.begin() + long(before), seen.end()), expected);
}

TEST_F(SignedUpdateE2E, UnchangedListIsReadFromTheAcceptedCopyAndNotFetched) {
    /* Rules, faults and counts by name: a server published before by-hash objects. */
    remove_by_hash_objects(docroot);
    install();
    const std::string kept = game + "/tmp/update_list.accepted";
    ASSERT_TRUE(file_exists(kept));
    EXPECT_EQ(read_file(kept).substr(1024), read_file(served + "/update_list.gz"));

    /* A start with nothing new: the certificate and the statement only. */
    size_t before = server.requests().size();
    launcher_run r = run({"-v"});
    EXPECT_NE(r.output.find("The update list is unchanged: using the copy accepted before.\n"),
              std::string::npos)
        << r.output;
    EXPECT_NE(r.output.find("Everything appears to be up to date already.\n"), std::string::npos);
    std::vector<std::string> seen = server.requests();
    ASSERT_EQ(seen.size(), before + 2);
    EXPECT_EQ(seen[before], "GET /vellmora/update_list.gz.cert HTTP/1.1");
    EXPECT_EQ(seen[before + 1], "GET /vellmora/update_list.gz.statement HTTP/1.1");

    /* A new publication names another list: it is fetched, and then kept. */
    write_file(build + "/data/a.dat", "alpha version 2, kept\n");
    publish_game(build, docroot, sign);
    remove_by_hash_objects(docroot);
    before = server.requests().size();
    r = run();
    EXPECT_EQ(r.output,
              "One file to update.\n1/1 files successfully updated.\nVellmora v1 started.\n");
    EXPECT_EQ(list_requests(server.requests(), before), 1u);
    EXPECT_EQ(read_file(kept).substr(1024), read_file(served + "/update_list.gz"));
    before = server.requests().size();
    r = run();
    EXPECT_EQ(r.output, "Vellmora v1 started.\n") << r.errors;
    EXPECT_EQ(list_requests(server.requests(), before), 0u);

    /* Re-signing the same list (a new statement version) still names the same list. */
    ASSERT_EQ(publish_tool({"--resign", docroot, "--sign", keys + "/signing.pem", "--cert",
                            keys + "/signing.cert"}),
              0);
    remove_by_hash_objects(docroot);
    before = server.requests().size();
    r = run();
    EXPECT_EQ(r.output, "Vellmora v1 started.\n") << r.errors;
    EXPECT_EQ(list_requests(server.requests(), before), 0u);
}

TEST_F(SignedUpdateE2E, DamagedOrPlantedAcceptedCopyMeansANormalFetch) {
    /* Rules, faults and counts by name: a server published before by-hash objects. */
    remove_by_hash_objects(docroot);
    install();
    const std::string kept = game + "/tmp/update_list.accepted";
    const std::string good = read_file(kept);
    const std::string elsewhere = work.file("elsewhere.copy");
    write_file(elsewhere, good);
    std::string flipped = good;
    flipped[flipped.size() / 2 + 512] ^= 0x20;
    std::string other_head = good;
    other_head[30] = other_head[30] == '0' ? '1' : '0'; /* a digit of the stated SHA-256 */
    struct copy_case {
        const char *what;
        std::function<void()> plant;
    };
    const copy_case cases[] = {
        {"missing", [&] { remove_path(kept); }},
        {"a body byte changed", [&] { write_file(kept, flipped); }},
        {"cut short", [&] { write_file(kept, good.substr(0, good.size() - 5)); }},
        {"a head naming another list", [&] { write_file(kept, other_head); }},
        {"only a head", [&] { write_file(kept, good.substr(0, 1024)); }},
        {"a link to a good copy",
         [&] {
             remove_path(kept);
             ASSERT_EQ(symlink(elsewhere.c_str(), kept.c_str()), 0);
         }},
        {"a FIFO",
         [&] {
             remove_path(kept);
             ASSERT_EQ(mkfifo(kept.c_str(), 0600), 0);
         }},
        {"a directory",
         [&] {
             remove_path(kept);
             ASSERT_EQ(mkdir(kept.c_str(), 0700), 0);
         }},
    };
    const std::map<std::string, std::string> installed = files_and_records();
    for (const copy_case &c : cases) {
        SCOPED_TRACE(c.what);
#ifdef VELLMORA_E2E_WINDOWS
        /* POSIX entries only: wine shows the Windows launcher a link as the
         * file it points to, and a FIFO (which no Windows file system holds)
         * as an entry it can neither read nor replace: the launcher then
         * fetches normally, but the FIFO stays. */
        if (std::string(c.what) == "a link to a good copy" || std::string(c.what) == "a FIFO")
            continue;
#endif
        c.plant();
        size_t before = server.requests().size();
        launcher_run r = run();
        EXPECT_EQ(r.output, "Vellmora v1 started.\n") << r.errors;
        EXPECT_EQ(list_requests(server.requests(), before), 1u);
        EXPECT_EQ(files_and_records(), installed);
        /* A directory in its way stays (the launcher removes no directory);
         * every other entry is replaced by a good regular copy. */
        if (std::string(c.what) != "a directory") {
            /* Looked at before it is read: a FIFO left in place would block. */
            struct stat st;
            ASSERT_EQ(lstat(kept.c_str(), &st), 0);
            ASSERT_TRUE(S_ISREG(st.st_mode)) << r.errors;
            EXPECT_EQ(read_file(kept), good);
        } else {
            remove_path(kept);
        }
        EXPECT_EQ(read_file(elsewhere), good);
    }
}

TEST_F(SignedUpdateE2E, LauncherWithoutAKeyStillUpdatesFromAnUnsignedList) {
    std::string unsigned_docroot = work.file("unsigned-docroot");
    publish_game(build, unsigned_docroot);
    ASSERT_FALSE(file_exists(unsigned_docroot + "/vellmora/update_list.gz.statement"));
    server.stop();
    ASSERT_TRUE(server.start_scripted(unsigned_docroot, work.file("server"))) << server.error;
    launcher_run r = run_launcher(game, {});
    EXPECT_EQ(r.output,
              "3 files to update.\n3/3 files successfully updated.\nVellmora v1 started.\n");
    EXPECT_EQ(installed_manifest(game), records_of_text(published_list(unsigned_docroot)));
    for (const std::string &line : server.requests()) {
        EXPECT_EQ(line.find(".statement"), std::string::npos) << line;
        EXPECT_EQ(line.find(".cert"), std::string::npos) << line;
    }

    /* The same unsigned list is worthless to the launcher with a key. */
    std::string fresh = work.file("fresh");
    make_fresh_game_dir(fresh);
    r = run_launcher_program(signed_launcher, fresh, {});
    EXPECT_EQ(r.output.compare(0, sizeof fetch_failed - 1, fetch_failed), 0) << r.output;
    EXPECT_EQ(installed_manifest(fresh).size(), 0u);
    EXPECT_FALSE(file_exists(fresh + "/vellmora.exe"));
}

} // namespace
