/*
 * End-to-end tests of authenticated updates: the launcher built with the
 * publisher's public key (vellmora-launcher-e2e-signed, key pair made at
 * build time) against the scripted server, with lists signed by the real
 * vellmora-publish --sign. Every change an attacker on the wire can make to
 * the list, its signature or a file must end with nothing placed: the
 * installed files and the local manifest stay exactly as they were.
 */
#include <gtest/gtest.h>

#include <functional>
#include <unistd.h>

#include "tests/e2e/e2e_harness.h"

namespace {

const char signed_launcher[] = VELLMORA_E2E_SIGNED_LAUNCHER;
const char fetch_failed[] =
    "Error fetching update file 'update_list.gz' from remote server, aborting update.\n";

class SignedUpdateE2E : public ::testing::Test {
  protected:
    port_lock lock; /* first: held while anything below uses the port */
    temp_dir work;
    e2e_server server;
    std::string build = work.file("build");
    std::string docroot = work.file("docroot");
    std::string served = docroot + "/vellmora";
    std::string game = work.file("game");
    const std::vector<std::string> sign = {"--sign", VELLMORA_E2E_PRIVATE_KEY};
    static_assert(sizeof VELLMORA_E2E_PRIVATE_KEY > 1, "the build names the test signing key");
    const std::map<std::string, std::string> data = {
        {"data/a.dat", "alpha version 1\n"},
        {"readme.txt", "Read me, version 1.\n"},
    };

    void SetUp() override {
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
};

TEST_F(SignedUpdateE2E, CorrectlySignedListUpdatesAndTheSignatureIsFetchedFirst) {
    install();
    EXPECT_EQ(installed_manifest(game), records_of_text(published_list(docroot)));
    EXPECT_EQ(read_file(game + "/data/a.dat"), "alpha version 1\n");
    std::vector<std::string> seen = server.requests();
    ASSERT_GE(seen.size(), 2u);
    EXPECT_EQ(seen[0], "GET /vellmora/update_list.gz.sig HTTP/1.1");
    EXPECT_EQ(seen[1], "GET /vellmora/update_list.gz HTTP/1.1");

    write_file(build + "/data/a.dat", "alpha version 2, signed\n");
    publish_game(build, docroot, sign);
    launcher_run r = run();
    EXPECT_EQ(r.output,
              "One file to update.\n1/1 files successfully updated.\nVellmora v1 started.\n");
    EXPECT_EQ(read_file(game + "/data/a.dat"), "alpha version 2, signed\n");
}

TEST_F(SignedUpdateE2E, ListsAnAttackerChangedAreRefusedWithoutTouchingAFile) {
    install();
    std::string list = served + "/update_list.gz", sig = list + ".sig";
    std::string v1_signature = read_file(sig);
    /* A key pair the launcher does not know. */
    std::string other_key = work.file("other/private.pem");
    write_file(work.file("other/.keep"), "");
    ASSERT_EQ(system(("'" + std::string(VELLMORA_PUBLISH) + "' --generate-key '" + other_key +
                      "' '" + work.file("other/public.pem") + "' >/dev/null")
                         .c_str()),
              0);

    const std::string bad = "update list signature does not verify for '/vellmora/update_list.gz'";
    struct refused_case {
        const char *what;
        std::function<void()> tamper; /* runs after version 2 was published, signed */
        std::string reason;           /* the diagnostic -v shows */
    };
    const refused_case cases[] = {
        {"one byte of the list changed (the gzip header's time: same records)",
         [&] {
             std::string bytes = read_file(list);
             bytes[4] = char(bytes[4] ^ 1);
             write_file(list, bytes);
         },
         bad},
        {"the signature of another list", [&] { write_file(sig, v1_signature); }, bad},
        {"a signature made with another key",
         [&] {
             publish_game(build, docroot, {"--sign", other_key});
         },
         bad},
        {"a missing signature", [&] { unlink(sig.c_str()); },
         "update list signature missing '/vellmora/update_list.gz.sig'"},
        {"an oversized signature", [&] { write_file(sig, read_file(sig) + "x"); },
         "update list signature longer than 64 bytes '/vellmora/update_list.gz.sig'"},
        {"a list signed for another list name",
         [&] {
             publish_game(build, docroot, {"--list-name", "beta_list.gz", "--sign", sign[1]});
             rename((served + "/beta_list.gz").c_str(), list.c_str());
             rename((served + "/beta_list.gz.sig").c_str(), sig.c_str());
         },
         bad},
        {"a list signed for another root path",
         [&] {
             publish_game(build, work.file("beta"), {"--root-path", "/beta", "--sign", sign[1]});
             write_file(list, read_file(work.file("beta/beta/update_list.gz")));
             write_file(sig, read_file(work.file("beta/beta/update_list.gz.sig")));
         },
         bad},
    };
    std::map<std::string, std::string> before = game_state();
    write_file(build + "/data/a.dat", "alpha version 2 from the attacker\n");
    for (const refused_case &c : cases) {
        SCOPED_TRACE(c.what);
        publish_game(build, docroot, sign);
        c.tamper();
        size_t requests_before = server.requests().size();
        launcher_run r = run();
        EXPECT_EQ(r.output, std::string(fetch_failed) +
                                "Sorry, unable to contact server for updates.  Vellmora will try\n"
                                "to update again next time you run it.\n\n"
                                "Press return to start the game.\nVellmora v1 started.\n");
        EXPECT_EQ(game_state(), before);
        /* No game file was even asked for. */
        std::vector<std::string> seen = server.requests();
        for (size_t i = requests_before; i < seen.size(); i++)
            EXPECT_EQ(seen[i].find("/vellmora/data/"), std::string::npos) << seen[i];

        r = run({"-v"});
        EXPECT_NE(r.output.find("Error in http_fetch_remote_manifest_data::fetch_signed(), " +
                                c.reason + ".\n"),
                  std::string::npos)
            << r.output;
        EXPECT_EQ(game_state(), before);
    }
}

TEST_F(SignedUpdateE2E, FileThatDiffersFromItsRecordIsNotPlaced) {
    install();
    std::map<std::string, std::string> before = game_state();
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
        EXPECT_EQ(game_state(), before);
        EXPECT_FALSE(file_exists(game + "/tmp/update.tmp"));
    }

    /* The file as published is placed. */
    publish_game(build, docroot, sign);
    launcher_run r = run();
    EXPECT_EQ(r.output,
              "One file to update.\n1/1 files successfully updated.\nVellmora v1 started.\n");
    EXPECT_EQ(read_file(game + "/data/a.dat"), v2);
}

TEST_F(SignedUpdateE2E, LauncherWithoutAKeyStillUpdatesFromAnUnsignedList) {
    std::string unsigned_docroot = work.file("unsigned-docroot");
    publish_game(build, unsigned_docroot);
    ASSERT_FALSE(file_exists(unsigned_docroot + "/vellmora/update_list.gz.sig"));
    server.stop();
    ASSERT_TRUE(server.start_scripted(unsigned_docroot, work.file("server"))) << server.error;
    launcher_run r = run_launcher(game, {});
    EXPECT_EQ(r.output,
              "3 files to update.\n3/3 files successfully updated.\nVellmora v1 started.\n");
    EXPECT_EQ(installed_manifest(game), records_of_text(published_list(unsigned_docroot)));
    for (const std::string &line : server.requests())
        EXPECT_EQ(line.find(".sig"), std::string::npos) << line;

    /* The same unsigned list is worthless to the launcher with a key. */
    std::string fresh = work.file("fresh");
    make_fresh_game_dir(fresh);
    r = run_launcher_program(signed_launcher, fresh, {});
    EXPECT_EQ(r.output.compare(0, sizeof fetch_failed - 1, fetch_failed), 0) << r.output;
    EXPECT_EQ(installed_manifest(fresh).size(), 0u);
    EXPECT_FALSE(file_exists(fresh + "/vellmora.exe"));
}

} // namespace
