/*
 * End-to-end tests of the launcher executable: a game published with
 * vellmora-publish, served by nginx (the real peer) or by e2e_server.py (for
 * faults), installed and updated by the launcher in a fresh game directory,
 * then started. The console text is compared whole: it is what the player
 * reads.
 */
#include <gtest/gtest.h>

#include <sys/time.h>

#include <csignal>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/e2e/e2e_harness.h"

namespace {

const char press_return_to_start[] =
    "Sorry, unable to contact server for updates.  Vellmora will try\n"
    "to update again next time you run it.\n"
    "\n"
    "Press return to start the game.\n";
const char fetch_failed[] =
    "Error fetching update file 'update_list.gz' from remote server, aborting update.\n";

class LauncherE2E : public e2e_game_test {
  protected:
    const std::map<std::string, std::string> data = {
        {"data/a.dat", "alpha version 1\n"},
        {"data/maps/level one.map", std::string(5000, 'm')},
        {"readme.txt", "Read me, version 1.\n"},
    };

    void SetUp() override {
        make_game_build(build, "v1", data);
        publish_game(build, docroot);
        make_fresh_game_dir(game);
        write_file(work.file("server/.keep"), "");
    }

    void start(const char *kind) {
        bool ok = std::string(kind) == "nginx"
                      ? server.start_nginx(docroot, work.file("server"))
                      : server.start_scripted(docroot, work.file("server"));
        ASSERT_TRUE(ok) << server.error;
    }

    /* Requests seen so far; nginx logs a request just after answering it. */
    std::vector<std::string> requests_after_run(size_t at_least) {
        std::vector<std::string> r = server.requests();
        for (int i = 0; i < 100 && r.size() < at_least; i++) {
            usleep(20000);
            r = server.requests();
        }
        return r;
    }

    void expect_installed(const std::string &dir, const std::string &from_build) {
        for (const char *name : {"vellmora.exe", "data/a.dat", "data/maps/level one.map"})
            EXPECT_EQ(read_file(dir + "/" + name), read_file(from_build + "/" + name)) << name;
        EXPECT_EQ(installed_manifest(dir), records_of_text(published_list(docroot)));
    }

    void install() {
        launcher_run r = run_launcher(game, {});
        ASSERT_EQ(r.output, "4 files to update.\n4/4 files successfully updated.\n"
                            "Vellmora v1 started.\n")
            << r.errors;
    }
};

TEST_F(LauncherE2E, FirstInstallThenNothingToDo) {
    /* A server published before by-hash objects: files go by name. */
    remove_by_hash_objects(docroot);
    start("nginx");
    launcher_run r = run_launcher(game, {});
    EXPECT_EQ(r.output,
              "4 files to update.\n4/4 files successfully updated.\nVellmora v1 started.\n");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.errors, "");
    expect_installed(game, build);
    EXPECT_EQ(read_file(game + "/readme.txt"), "Read me, version 1.\n");

    /* The first file's object is missing: one 404, then names only. */
    std::vector<std::string> seen = requests_after_run(6);
    ASSERT_EQ(seen.size(), 6u);
    EXPECT_EQ(seen[0], "GET /vellmora/update_list.gz HTTP/1.1");
    EXPECT_EQ(seen[1], by_hash_request(sha256_hex(data.at("data/a.dat"))));
    EXPECT_EQ(seen[2], "GET /vellmora/data/a.dat HTTP/1.1");
    /* The name with a space goes out percent-encoded, and a real server
     * finds it. */
    EXPECT_EQ(seen[3], "GET /vellmora/data/maps/level%20one.map HTTP/1.1");

    r = run_launcher(game, {});
    EXPECT_EQ(r.output, "Vellmora v1 started.\n");
    EXPECT_EQ(r.status, 0);
    seen = requests_after_run(7);
    ASSERT_EQ(seen.size(), 7u); /* the list alone */
    EXPECT_EQ(seen[6], "GET /vellmora/update_list.gz HTTP/1.1");
}

/* List requests among the server's requests from index since on. */
size_t list_requests(const std::vector<std::string> &seen, size_t since) {
    size_t count = 0;
    for (size_t i = since; i < seen.size(); i++)
        count += seen[i] == "GET /vellmora/update_list.gz HTTP/1.1";
    return count;
}

const char unchanged_list[] = "The update list is unchanged: using the copy accepted before.\n";

/* Sets a served file's time seconds_back seconds back: its Last-Modified
 * then differs from the Date of the response, which makes the validators
 * strong. Two versions aged in one second by the same amount would share
 * nginx's validators (its ETag is the time and the size), so each version
 * of a test is aged by a different amount. */
void age_served_file(const std::string &path, int seconds_back) {
    struct timeval times[2];
    gettimeofday(&times[0], nullptr);
    times[0].tv_sec -= seconds_back;
    times[1] = times[0];
    ASSERT_EQ(utimes(path.c_str(), times), 0) << path;
}

TEST_F(LauncherE2E, UnchangedListIsRevalidatedWithTheServersValidators) {
    start("nginx");
    struct stat published;
    ASSERT_EQ(stat((docroot + "/vellmora/update_list.gz").c_str(), &published), 0);
    time_t install_start = time(nullptr);
    install();
    time_t install_end = time(nullptr);
    const std::string kept = game + "/tmp/update_list.accepted";
    /* Fetched in the second it was published: its validators could stand
     * for two versions, so nothing is kept to revalidate. Known only when
     * the whole run fell in that second; a slower start (the Windows
     * launcher under wine takes seconds) fetches a list whose validators are
     * strong, and keeps it (tests/http holds the rule itself). */
    if (install_start == published.st_mtime && install_end == published.st_mtime) {
        EXPECT_FALSE(file_exists(kept));
    }
    age_served_file(docroot + "/vellmora/update_list.gz", 20);
    run_launcher(game, {});
    ASSERT_TRUE(file_exists(kept));
    std::string copy = read_file(kept);
    ASSERT_GT(copy.size(), 1024u);
    EXPECT_EQ(copy.substr(1024), read_file(docroot + "/vellmora/update_list.gz"));
    EXPECT_NE(copy.find("\n\""), std::string::npos) << "nginx's ETag is kept";

    /* Not modified: nginx answers 304 and the copy's records are used. */
    launcher_run r = run_launcher(game, {"-v"});
    EXPECT_NE(r.output.find(unchanged_list), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("Everything appears to be up to date already.\n"), std::string::npos);

    /* A new list is fetched whole and kept in its turn. */
    write_file(build + "/data/a.dat", "alpha version 2, revalidated\n");
    publish_game(build, docroot);
    age_served_file(docroot + "/vellmora/update_list.gz", 10);
    r = run_launcher(game, {"-v"});
    EXPECT_EQ(r.output.find(unchanged_list), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("1/1 files successfully updated.\n"), std::string::npos) << r.output;
    expect_installed(game, build);
    EXPECT_EQ(read_file(kept).substr(1024), read_file(docroot + "/vellmora/update_list.gz"));

    /* A copy damaged since the server vouched for it: one more, plain request. */
    copy = read_file(kept);
    copy[copy.size() - 3] ^= 0x01;
    write_file(kept, copy);
    size_t before = requests_after_run(0).size();
    r = run_launcher(game, {"-v"});
    EXPECT_EQ(r.output.find(unchanged_list), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("Everything appears to be up to date already.\n"), std::string::npos)
        << r.output;
    EXPECT_EQ(list_requests(requests_after_run(before + 2), before), 2u);
    EXPECT_FALSE(file_exists(kept)) << "nothing is kept from the plain request";
    expect_installed(game, build);

#ifndef VELLMORA_E2E_WINDOWS
    /* A link planted at the copy's name is not read. (Not against the Windows
     * launcher: wine shows it a POSIX link as the file the link points to.) */
    r = run_launcher(game, {});
    ASSERT_TRUE(file_exists(kept));
    const std::string elsewhere = work.file("elsewhere.copy");
    write_file(elsewhere, read_file(kept));
    ASSERT_EQ(unlink(kept.c_str()), 0);
    ASSERT_EQ(symlink(elsewhere.c_str(), kept.c_str()), 0);
    r = run_launcher(game, {"-v"});
    EXPECT_EQ(r.output.find(unchanged_list), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("Everything appears to be up to date already.\n"), std::string::npos);
#endif
}

TEST_F(LauncherE2E, ServerWithoutValidatorsGetsFullFetchesAndNothingIsKept) {
    start("scripted");
    install();
    EXPECT_FALSE(file_exists(game + "/tmp/update_list.accepted"));
    size_t before = server.requests().size();
    launcher_run r = run_launcher(game, {"-v"});
    EXPECT_EQ(r.output.find(unchanged_list), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("Everything appears to be up to date already.\n"), std::string::npos);
    EXPECT_EQ(list_requests(server.requests(), before), 1u);
}

TEST_F(LauncherE2E, ChangedDeletedAndExcludedFiles) {
    start("nginx");
    install();
    const char one_file[] =
        "One file to update.\n1/1 files successfully updated.\nVellmora v1 started.\n";

    write_file(build + "/data/a.dat", "alpha version 2, longer\n");
    publish_game(build, docroot);
    launcher_run r = run_launcher(game, {});
    EXPECT_EQ(r.output, one_file);
    EXPECT_EQ(read_file(game + "/data/a.dat"), "alpha version 2, longer\n");
    expect_installed(game, build);

    ASSERT_EQ(unlink((game + "/data/maps/level one.map").c_str()), 0);
    r = run_launcher(game, {});
    EXPECT_EQ(r.output, one_file);
    expect_installed(game, build);

    /* An excluded file keeps the player's version, even when it changes. */
    write_file(game + "/readme.txt", "the player's own notes\n");
    write_file(game + "/update_exclude.lst", "# local files\nreadme.txt\n");
    write_file(build + "/readme.txt", "Read me, version 2.\n");
    publish_game(build, docroot);
    r = run_launcher(game, {});
    EXPECT_EQ(r.output, "Skipping file 'readme.txt'.\nVellmora v1 started.\n");
    EXPECT_EQ(read_file(game + "/readme.txt"), "the player's own notes\n");
}

TEST_F(LauncherE2E, FileThatIsNotFoundIsTriedInThreeAttempts) {
    /* Rules, faults and counts by name: a server published before by-hash objects. */
    remove_by_hash_objects(docroot);
    ASSERT_EQ(unlink((docroot + "/vellmora/data/a.dat").c_str()), 0);
    start("nginx");
    launcher_run r = run_launcher(game, {});
    const char not_found[] = "Unable to update file 'data/a.dat' - download failed.\n";
    EXPECT_EQ(r.output, std::string("4 files to update.\n") + not_found +
                            "3/4 files successfully updated.\n"
                            "Some files not updated.  Trying again, attempt 2 out of 3.\n"
                            "One file to update.\n" +
                            not_found +
                            "Some files not updated.  Trying again, attempt 3 out of 3.\n"
                            "One file to update.\n" +
                            not_found +
                            "Unable to download updates.  Please try again later.\n"
                            "\n"
                            "Press return to exit.\n");
    EXPECT_EQ(r.status, 0);
    int asked = 0;
    for (const std::string &line : requests_after_run(9))
        asked += line == "GET /vellmora/data/a.dat HTTP/1.1";
    EXPECT_EQ(asked, 3);
    EXPECT_FALSE(file_exists(game + "/data/a.dat"));
    EXPECT_EQ(installed_manifest(game).count("data/a.dat"), 0u);
    EXPECT_EQ(installed_manifest(game).size(), 3u);
}

TEST_F(LauncherE2E, NoServerStartsTheInstalledGameWithoutRetrying) {
    start("nginx");
    install();
    server.stop();
    launcher_run r = run_launcher(game, {});
    EXPECT_EQ(r.output,
              std::string("Error in qerl_http_downloader::download(), connect failed.\n") +
                  fetch_failed + press_return_to_start + "Vellmora v1 started.\n");
    EXPECT_EQ(r.status, 0);
    expect_installed(game, build);

    /* Nothing installed and no server: nothing to start. */
    std::string fresh = work.file("fresh");
    make_fresh_game_dir(fresh);
    r = run_launcher(fresh, {});
    EXPECT_EQ(r.output,
              std::string("Error in qerl_http_downloader::download(), connect failed.\n") +
                  fetch_failed + press_return_to_start +
                  "\nUnable to start game.  Please try again when attached to a\n"
                  "network so I can update the game.\n\nPress return to exit.\n");
    EXPECT_EQ(r.status, 1);
}

TEST_F(LauncherE2E, ListFormsTheServerMayStore) {
    start("scripted");
    std::string list = published_list(docroot);
    std::string list_path = docroot + "/vellmora/update_list.gz";

    /* Plain text where a compressed list belongs: the fetch fails. */
    write_file(list_path, list);
    launcher_run r = run_launcher(game, {});
    EXPECT_EQ(r.output, std::string(fetch_failed) + press_return_to_start +
                            "\nUnable to start game.  Please try again when attached to a\n"
                            "network so I can update the game.\n\nPress return to exit.\n");
    EXPECT_EQ(r.status, 1);

    /* The last record without its line feed still counts: with a stated
     * length, and when the body simply ends with the connection. */
    ASSERT_EQ(list.back(), '\n');
    write_file(list_path, gzip_text(list.substr(0, list.size() - 1)));
    for (const char *rules : {"", "* no-length\n"}) {
        SCOPED_TRACE(rules);
        server.set_rules(rules);
        std::string dir = work.file(std::string("fresh") + (*rules ? "-no-length" : "-length"));
        make_fresh_game_dir(dir);
        r = run_launcher(dir, {});
        EXPECT_EQ(r.output,
                  "4 files to update.\n4/4 files successfully updated.\nVellmora v1 started.\n");
        expect_installed(dir, build);
    }
}

TEST_F(LauncherE2E, NamesThatLeaveTheGameDirectoryAreRefused) {
    start("scripted");
    const std::string hash = "0123456789abcdef0123456789abcdef";
    std::string evil = hash + " 5 ../evil.dll\n" + hash + " 5 /abs-evil.dll\n" + hash +
                       " 5 data/..\\..\\back-evil.dll\n";
    std::string list_path = docroot + "/vellmora/update_list.gz";
    std::string published = read_file(list_path);
    write_file(list_path, gzip_text(evil + published_list(docroot)));
    write_file(docroot + "/evil.dll", "evil!");
    launcher_run r = run_launcher(game, {});
    std::string refused = "Unable to update file '../evil.dll' - cannot create directory.\n"
                          "Unable to update file '/abs-evil.dll' - cannot create directory.\n"
                          "Unable to update file 'data/..\\..\\back-evil.dll' - cannot create "
                          "directory.\n";
    EXPECT_EQ(r.output, "7 files to update.\n" + refused + "4/7 files successfully updated.\n" +
                            "Some files not updated.  Trying again, attempt 2 out of 3.\n" +
                            "3 files to update.\n" + refused +
                            "Some files not updated.  Trying again, attempt 3 out of 3.\n" +
                            "3 files to update.\n" + refused +
                            "Unable to download updates.  Please try again later.\n\n"
                            "Press return to exit.\n");
    for (const std::string &line : server.requests())
        EXPECT_EQ(line.find("evil"), std::string::npos) << line;
    EXPECT_FALSE(file_exists(work.file("evil.dll")));
    EXPECT_FALSE(file_exists("/abs-evil.dll"));
    EXPECT_FALSE(file_exists(work.file("back-evil.dll")));
    write_file(list_path, published); /* what the good records say */
    expect_installed(game, build);
}

TEST_F(LauncherE2E, GameDirectoryThePlayerCannotWrite) {
#ifdef VELLMORA_E2E_WINDOWS
    GTEST_SKIP() << "the Windows launcher asks for elevation through ShellExecute \"runas\", whose "
                    "consent prompt wine does not have; the elevation arguments are tested in "
                    "the platform suite through the substituted shell call";
#endif
    if (geteuid() == 0)
        GTEST_SKIP() << "root writes every directory; run the suite as an ordinary user";
    start("nginx");
    install();
    write_file(build + "/data/a.dat", "alpha version 2\n");
    publish_game(build, docroot);
    ASSERT_EQ(chmod(game.c_str(), 0555), 0);
    std::string unwriteable = "Warning - failed to set download target directory to pwd.\n"
                              "One file to update.\n"
                              "Download base path appears to be unwriteable.\n";

    /* Already elevated (-a): give up and start the installed game. */
    launcher_run r = run_launcher(game, {"-a"});
    EXPECT_EQ(r.output,
              unwriteable + "Update failed.\n" + press_return_to_start + "Vellmora v1 started.\n");
    EXPECT_EQ(read_file(game + "/data/a.dat"), "alpha version 1\n");

    /* Otherwise ask the system's elevation helper to restart the launcher
     * with -a in the game directory. The helper here only records its call. */
    std::string helper_dir = work.file("helper");
    std::string record = work.file("helper-call");
    write_file(helper_dir + "/pkexec", "#!/bin/sh\nprintf '%s|' \"$@\" > '" + record +
                                           "'\npwd >> '" + record + "'\nexit 0\n");
    ASSERT_EQ(chmod((helper_dir + "/pkexec").c_str(), 0755), 0);
    r = run_launcher(game, {}, "\n\n\n", {"PATH=" + helper_dir + ":" + getenv("PATH")});
    EXPECT_EQ(r.output, unwriteable);
    EXPECT_EQ(r.status, 1);
    char launcher_real[4096];
    ASSERT_NE(realpath(VELLMORA_E2E_LAUNCHER, launcher_real), nullptr);
    char game_real[4096];
    ASSERT_NE(realpath(game.c_str(), game_real), nullptr);
    EXPECT_EQ(read_file(record),
              "--keep-cwd|" + std::string(launcher_real) + "|-a|" + game_real + "\n");
    chmod(game.c_str(), 0755);
}

TEST_F(LauncherE2E, KilledInTheMiddleOfAnUpdateThenRunAgain) {
    /* Rules, faults and counts by name: a server published before by-hash objects. */
    remove_by_hash_objects(docroot);
    /* readme.txt is large; the server sends half of it, pauses past the
     * launcher's 10-second manifest cadence, sends a little more and stalls.
     * By then the files before it in the list are in place and the manifest
     * has been saved once in mid-run: the kill lands after a real save. */
    write_file(build + "/readme.txt", std::string(300000, 'r'));
    publish_game(build, docroot);
    remove_by_hash_objects(docroot);
    std::map<std::string, std::string> published = records_of_text(published_list(docroot));
    start("scripted");
    server.set_rules("/vellmora/readme.txt stall-late\n");
    std::string out = work.file("killed.out");
    pid_t pid = start_launcher(game, out);
    bool saved = false;
    for (int i = 0; i < 1500 && !saved; i++) { /* up to 30 s */
        saved = !installed_manifest(game).empty();
        if (!saved)
            usleep(20000);
    }
    ASSERT_TRUE(saved) << read_file(out);
    kill(pid, SIGKILL);
    int status = wait_for(pid, 10);
    ASSERT_TRUE(WIFSIGNALED(status));

    /* What the manifest records is exactly what lies on disk. */
    std::map<std::string, std::string> manifest = installed_manifest(game);
    EXPECT_EQ(manifest.count("<unreadable>"), 0u);
    EXPECT_EQ(manifest.count("readme.txt"), 0u);
    for (const auto &entry : manifest) {
        EXPECT_EQ(published.at(entry.first), entry.second);
        EXPECT_EQ(read_file(game + "/" + entry.first), read_file(build + "/" + entry.first));
    }
    EXPECT_NE(read_file(game + "/readme.txt"), std::string(300000, 'r'));

    /* The next run is not blocked by the killed one and finishes the job. */
    server.set_rules("");
    launcher_run r = run_launcher(game, {});
    EXPECT_EQ(r.output, "2 files to update.\n2/2 files successfully updated.\n"
                        "Vellmora v1 started.\n");
    expect_installed(game, build);
    EXPECT_EQ(read_file(game + "/readme.txt"), std::string(300000, 'r'));
}

} // namespace
