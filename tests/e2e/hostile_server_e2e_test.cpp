/*
 * The launcher executable against a hostile update server: e2e_server.py
 * with one action per attack on the list or on a game file. A game is first
 * installed from the honest server; then each attack runs against that
 * installation and must end by itself with the sound outcome: the installed
 * files and manifest as they were, the installed game started, a console
 * output of bounded size with no raw control byte, and a peak memory below a
 * generous ceiling. Speed is not asserted here (see bench/).
 */
#include <gtest/gtest.h>

#include <sys/resource.h>

#include "tests/e2e/e2e_harness.h"

namespace {

const char list_target[] = "/vellmora/update_list.gz";
const char fetch_failed[] =
    "Error fetching update file 'update_list.gz' from remote server, aborting update.\n";
const char game_started[] = "Vellmora v1 started.\n";

/* Peak resident size, in KiB, of every child waited for so far. */
long children_peak_kib() {
    struct rusage usage = {};
    getrusage(RUSAGE_CHILDREN, &usage);
    return usage.ru_maxrss;
}

bool has_control_byte(const std::string &text) {
    for (unsigned char c : text)
        if ((c < 0x20 && c != '\n') || c == 0x7f)
            return true;
    return false;
}

class HostileServerE2E : public e2e_game_test {
  protected:
    void SetUp() override {
        make_game_build(build, "v1",
                        {{"data/a.dat", "alpha version 1\n"}, {"readme.txt", "Read me.\n"}});
        publish_game(build, docroot);
        make_fresh_game_dir(game);
        write_file(work.file("server/.keep"), "");
        ASSERT_TRUE(server.start_scripted(docroot, work.file("server"))) << server.error;
        launcher_run r = run_launcher(game, {});
        ASSERT_EQ(r.output, "3 files to update.\n3/3 files successfully updated.\n" +
                                std::string(game_started))
            << r.errors;
    }

    /* The installation of SetUp, untouched. */
    void expect_installation_kept() {
        EXPECT_EQ(read_file(game + "/data/a.dat"), "alpha version 1\n");
        EXPECT_EQ(read_file(game + "/vellmora.exe"), read_file(build + "/vellmora.exe"));
        EXPECT_EQ(installed_manifest(game), records_of_text(published_list(docroot)));
    }

    /* A run that must end by itself (the harness kills it after 150 s). */
    launcher_run run_bounded(const std::vector<std::string> &arguments = {}) {
        launcher_run r = run_launcher(game, arguments, "\n\n\n", {}, 150);
        EXPECT_NE(r.status, -1) << "the launcher did not end by itself";
        EXPECT_LT(r.output.size(), 16384u) << r.output.substr(0, 2000);
        EXPECT_FALSE(has_control_byte(r.output));
        /* 1 GiB: far above an honest run, far below an unbounded one. */
        EXPECT_LT(children_peak_kib(), 1024L * 1024);
        return r;
    }
};

/* Attacks on the list: each fails the fetch, nothing is placed, and the
 * installed game starts. (The launcher hides the fetch's own diagnostics;
 * the reasons are checked by the fetch and downloader tests.) */
TEST_F(HostileServerE2E, HostileListsFailTheFetchBounded) {
    const char *attacks[] = {"endless-list",  "gzip-bomb", "many-records", "endless-head",
                             "endless-chunk", "te-gzip",   "cut"};
    for (const char *action : attacks) {
        SCOPED_TRACE(action);
        server.set_rules(std::string(list_target) + " " + action + "\n");
        launcher_run r = run_bounded();
        EXPECT_NE(r.output.find(fetch_failed), std::string::npos) << r.output;
        EXPECT_EQ(r.output.size() - r.output.rfind(game_started), sizeof game_started - 1);
        expect_installation_kept();
    }
}

/* A list that moves one byte every 5 s fails by the low-speed rule (30 s)
 * rather than holding the player. */
TEST_F(HostileServerE2E, TrickledListFailsByTheLowSpeedRule) {
    server.set_rules(std::string(list_target) + " trickle\n");
    launcher_run r = run_bounded();
    EXPECT_NE(r.output.find(fetch_failed), std::string::npos) << r.output;
    expect_installation_kept();
}

/* What a real CDN may send: interim responses and long Connection lines do
 * not stop an update. */
TEST_F(HostileServerE2E, CdnHeadsStillUpdate) {
    write_file(build + "/data/a.dat", "alpha version 2\n");
    publish_game(build, docroot);
    server.set_rules(std::string(list_target) +
                     " early-hints\n/vellmora/data/a.dat connection-6k\n");
    launcher_run r = run_bounded();
    EXPECT_NE(r.output.find("1/1 files successfully updated.\n"), std::string::npos) << r.output;
    EXPECT_EQ(read_file(game + "/data/a.dat"), "alpha version 2\n");
}

/* A game file longer than its record is refused as it streams, whatever its
 * hash text (here an opaque version label, which no digest checks): nothing
 * is placed and the old version stays. */
TEST_F(HostileServerE2E, BodyLongerThanItsRecordIsNotPlaced) {
    write_file(docroot + "/vellmora/data/a.dat", "alpha version 2\n");
    std::string list;
    for (const auto &record : records_of_text(published_list(docroot)))
        if (record.first != "data/a.dat")
            list += record.second + " " + record.first + "\n"; /* "hash size name" */
    list += "0123456789abcdef0123 16 data/a.dat\n";
    write_file(docroot + "/vellmora/update_list.gz", gzip_text(list));
    server.set_rules("/vellmora/data/a.dat long-body\n");
    launcher_run r = run_bounded();
    EXPECT_NE(r.output.find("Unable to update file 'data/a.dat' - download failed.\n"),
              std::string::npos)
        << r.output;
    EXPECT_EQ(read_file(game + "/data/a.dat"), "alpha version 1\n");
    std::string temp = game + "/tmp/update.tmp";
    if (file_exists(temp)) {
        EXPECT_LE(read_file(temp).size(), 16u);
    }
}

/* Names carrying terminal escape sequences are shown escaped. */
TEST_F(HostileServerE2E, EscapeSequencesInNamesAreShownEscaped) {
    const std::string name = "data/\x1b]0;owned\x07\x1b[2Jx.dat";
    write_file(docroot + "/vellmora/" + name, "hostile\n");
    std::string list = published_list(docroot) + "0123456789abcdef0123 8 " + name + "\n";
    write_file(docroot + "/vellmora/update_list.gz", gzip_text(list));
    launcher_run r = run_bounded({"-v"});
    EXPECT_NE(r.output.find("data/\\x1B]0;owned\\x07\\x1B[2Jx.dat"), std::string::npos) << r.output;
}

} // namespace
