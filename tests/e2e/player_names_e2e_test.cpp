/*
 * End-to-end: the names real games ship, as a player's launcher meets them.
 * Files named in Latin, Cyrillic and CJK scripts and a tree deeper than
 * Windows's 260 characters are published, installed and updated, also under
 * a Chinese system code page; on Windows a file held open by another
 * program is reported by name and its new bytes are kept for the next run.
 *
 * The same tests run against the Linux launcher and, in the Windows stage,
 * against the Windows launcher under wine64. There the names on the disk are
 * checked from a Windows program with the wide API (name_check.exe): each
 * component comes back from FindFirstFileW with exactly its UTF-16 name.
 */
#include <gtest/gtest.h>

#include <clocale>
#include <csignal>
#include <locale.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/e2e/e2e_harness.h"

namespace {

const std::string french = "Donn\xc3\xa9"
                           "es/\xc3\xa9"
                           "clair.pak";
const std::string russian = "\xd0\x9a\xd0\xb0\xd1\x80\xd1\x82\xd1\x8b/"
                            "\xd0\x9c\xd0\xbe\xd1\x81\xd0\xba\xd0\xb2\xd0\xb0.dat";
const std::string chinese = "\xe5\x9c\xb0\xe5\x9b\xbe/\xe5\x9f\x8e\xe5\xb8\x82.dat";
/* 285 characters of relative name: past 260 before the game folder is added. */
const std::string deep = "deep/" + std::string(60, 'a') + "/" + std::string(60, 'b') + "/" +
                         std::string(60, 'c') + "/" + std::string(60, 'd') + "/" +
                         "\xe5\x9c\xb0\xe5\x9b\xbe-" + std::string(30, 'e') + ".dat";

class PlayerNamesE2E : public e2e_game_test {
  protected:
    std::map<std::string, std::string> data = {
        {french, "fr version 1\n"},
        {russian, "ru version 1\n"},
        {chinese, "zh version 1\n"},
        {deep, "deep version 1\n"},
    };

    void SetUp() override {
        make_game_build(build, "v1", data);
        publish_game(build, docroot);
        make_fresh_game_dir(game);
        write_file(work.file("server/.keep"), "");
        ASSERT_TRUE(server.start_nginx(docroot, work.file("server"))) << server.error;
    }

    void publish_version(const std::string &version) {
        make_game_build(build, version, data);
        publish_game(build, docroot);
    }

    /* Each listed file holds the build's bytes, read from the Linux side. */
    void expect_installed() {
        for (const auto &d : data)
            EXPECT_EQ(read_file(game + "/" + d.first), d.second) << d.first;
        EXPECT_EQ(installed_manifest(game), records_of_text(published_list(docroot)));
    }

    /* On Windows: every name exists under exactly that UTF-16 name, seen
     * with the wide API, under the code page the environment gives. */
    void expect_windows_names(const std::vector<std::string> &environment,
                              const std::string &code_page) {
#ifdef VELLMORA_E2E_WINDOWS
        std::string list;
        for (const auto &d : data)
            list += d.first + "\n";
        write_file(game + "/names.txt", list);
        launcher_run r = run_program_in(VELLMORA_E2E_NAME_CHECK, game, {"names.txt"}, environment);
        std::string expected = "code page " + code_page + "\n";
        for (const auto &d : data)
            expected += "found " + d.first + " " + std::to_string(d.second.size()) + "\n";
        EXPECT_EQ(r.output, expected) << r.errors;
        EXPECT_EQ(r.status, 0);
        unlink((game + "/names.txt").c_str());
#else
        (void)environment;
        (void)code_page;
#endif
    }
};

TEST_F(PlayerNamesE2E, NamesInEveryScriptAndADeepTreeInstallAndUpdateUnderTheirNames) {
    launcher_run r = run_launcher(game, {});
    EXPECT_EQ(r.output,
              "5 files to update.\n5/5 files successfully updated.\nVellmora v1 started.\n")
        << r.errors;
    EXPECT_EQ(r.status, 0);
    expect_installed();
    expect_windows_names({}, "1252");

    /* An update shows the names as they are, not as escapes. */
    data[chinese] = "zh version 2\n";
    data[deep] = "deep version 2\n";
    publish_version("v2");
    r = run_launcher(game, {"-v"});
    EXPECT_NE(r.output.find("Updating file '" + chinese + "'."), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("Updating file '" + deep + "'."), std::string::npos) << r.output;
    EXPECT_EQ(r.output.find("\\x"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("3/3 files successfully updated.\nVellmora v2 started.\n"),
              std::string::npos)
        << r.output;
    expect_installed();
    expect_windows_names({}, "1252");
}

/* A Chinese Windows (system code page 936) reads the same UTF-8 list into
 * the same names; the ANSI calls made other names there, or none. */
TEST_F(PlayerNamesE2E, AChineseSystemCodePageInstallsTheSameNames) {
    const std::vector<std::string> chinese_system = {"LC_ALL=zh_CN.UTF-8"};
    /* Without the locale wine still takes code page 936 but cannot map
     * names to UTF-8 on the disk, which is not what a player has. */
    locale_t zh = newlocale(LC_ALL_MASK, "zh_CN.UTF-8", locale_t(0));
    ASSERT_NE(zh, locale_t(0)) << "the zh_CN.UTF-8 locale is missing (scripts/install-deps "
                                  "makes it)";
    freelocale(zh);
    launcher_run r = run_launcher(game, {}, "\n\n\n", chinese_system);
    EXPECT_EQ(r.output,
              "5 files to update.\n5/5 files successfully updated.\nVellmora v1 started.\n")
        << r.errors;
    EXPECT_EQ(r.status, 0);
    expect_installed();
    expect_windows_names(chinese_system, "936");
}

/* A file the game (or a scanner) holds open while the update wants to
 * replace it: the player is told which file and why, the old version stays
 * whole, and the next run places the bytes already fetched without asking
 * the server for them again. */
TEST_F(PlayerNamesE2E, AFileHeldOpenIsNamedAndItsNewBytesWaitInTmp) {
#ifndef VELLMORA_E2E_WINDOWS
    GTEST_SKIP() << "POSIX replaces a file that another program holds open; only Windows "
                    "refuses it";
#else
    const std::string big = "data/big.pak"; /* large enough for the partial store */
    data[big] = std::string(300 * 1024, '1');
    publish_version("v1");
    launcher_run r = run_launcher(game, {});
    ASSERT_EQ(r.status, 0) << r.output;
    data[big] = std::string(300 * 1024, '2');
    publish_version("v2");

    std::string holder_output = work.file("holder.out");
    pid_t holder = start_program_in(VELLMORA_E2E_FILE_HOLDER, game, {big, "600"}, holder_output);
    for (int i = 0; i < 600 && read_file(holder_output).find("holding") == std::string::npos; i++)
        usleep(100000);
    ASSERT_NE(read_file(holder_output).find("holding"), std::string::npos)
        << read_file(holder_output + ".err");
    size_t requests_before = server.requests().size();
    r = run_launcher(game, {});
    kill(holder, SIGKILL); /* the runner's job ends the holder with it */
    waitpid(holder, nullptr, 0);
    const std::string in_use = "Unable to update file 'data/big.pak' - another program is using "
                               "it.  Close that program (or the game) and start the launcher "
                               "again.\n";
    EXPECT_NE(r.output.find(in_use), std::string::npos) << r.output;
    EXPECT_EQ(r.output.find("Vellmora v2 started."), std::string::npos) << r.output;
    EXPECT_EQ(read_file(game + "/" + big), std::string(300 * 1024, '1'));
    /* The new bytes are asked for at their object (or by name, after a 404
     * there). */
    const std::string object = by_hash_request(sha256_hex(data[big]));
    std::vector<std::string> requests = server.requests();
    size_t fetches = 0;
    for (size_t i = requests_before; i < requests.size(); i++)
        fetches += requests[i].find("/vellmora/data/big.pak ") != std::string::npos ||
                   requests[i].find(object) != std::string::npos;
    EXPECT_GE(fetches, 1u);

    /* The holder is gone: the kept bytes are placed, none fetched again. */
    requests_before = server.requests().size();
    r = run_launcher(game, {});
    EXPECT_NE(r.output.find("Vellmora v2 started."), std::string::npos) << r.output;
    EXPECT_EQ(read_file(game + "/" + big), data[big]);
    usleep(300000); /* nginx logs a request just after answering it */
    requests = server.requests();
    for (size_t i = requests_before; i < requests.size(); i++) {
        EXPECT_EQ(requests[i].find("/vellmora/data/big.pak "), std::string::npos) << requests[i];
        EXPECT_EQ(requests[i].find(object), std::string::npos) << requests[i];
    }
    expect_installed();
#endif
}

} // namespace
