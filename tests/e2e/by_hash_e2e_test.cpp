/*
 * End-to-end tests of the by-hash objects from the launcher's side: a game
 * published with vellmora-publish, which lays out its objects beside the
 * list, served by nginx or by e2e_server.py for a cut transfer. The launcher asks for a file's
 * object and never for its name; what it shows the player is what a by-name update shows; an object
 * with wrong bytes is refused by the file's SHA-256 like any download, with no retreat to the name;
 * resume and block indexes work on the object.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <unistd.h>

#include "tests/common/test_util.h"
#include "tests/e2e/e2e_harness.h"

namespace {

class ByHashE2E : public e2e_game_test {
  protected:
    std::string pack = random_bytes(12 * 1024 * 1024, 31);
    std::map<std::string, std::string> data = {
        {"data/a.dat", "alpha version 1\n"},
        {"data/pack.bin", pack},
    };

    void SetUp() override {
        make_game_build(build, "v1", data);
        publish_game(build, docroot);
        make_fresh_game_dir(game);
        write_file(work.file("server/.keep"), "");
    }

    /* Requests the server logged from index since on, once at least n are in
     * (nginx logs a request just after answering it). */
    std::vector<std::string> requests_since(size_t since, size_t n) {
        std::vector<std::string> r = server.requests();
        for (int i = 0; i < 100 && r.size() < since + n; i++) {
            usleep(20000);
            r = server.requests();
        }
        return std::vector<std::string>(r.begin() + long(std::min(since, r.size())), r.end());
    }

    std::string object_of(const std::string &bytes) const {
        return docroot + "/vellmora/by-hash/" + sha256_hex(bytes);
    }

    /* The -v line of name: "File 'NAME': R bytes reused, F bytes fetched." */
    static void counts_of(const std::string &output, const std::string &name, long long *reused,
                          long long *fetched) {
        size_t at = output.find("File '" + name + "': ");
        ASSERT_NE(at, std::string::npos) << output;
        ASSERT_EQ(sscanf(output.c_str() + at + name.size() + 9, "%lld bytes reused, %lld bytes",
                         reused, fetched),
                  2)
            << output;
    }
};

const char one_file[] = "One file to update.\n1/1 files successfully updated.\n"
                        "Vellmora v1 started.\n";

/* A server with objects: every file is asked for at its object only, and
 * the player reads what a by-name update shows. */
TEST_F(ByHashE2E, FilesAreAskedForAtTheirObjectsOnly) {
    ASSERT_TRUE(server.start_nginx(docroot, work.file("server"))) << server.error;
    launcher_run r = run_launcher(game, {});
    EXPECT_EQ(r.output, "3 files to update.\n3/3 files successfully updated.\n"
                        "Vellmora v1 started.\n")
        << r.errors;
    EXPECT_EQ(read_file(game + "/data/pack.bin"), pack);
    EXPECT_EQ(installed_manifest(game), records_of_text(published_list(docroot)));
    /* A launcher without a key asks for the list by name, with its validators. */
    std::vector<std::string> expected = {"GET /vellmora/update_list.gz HTTP/1.1"};
    for (const auto &record : records_of_text(published_list(docroot)))
        expected.push_back(by_hash_request(record.second.substr(0, 64)));
    std::vector<std::string> seen = requests_since(0, expected.size());
    std::sort(expected.begin(), expected.end());
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen, expected);

    /* A changed file: its new object, and nothing by name. */
    write_file(build + "/data/a.dat", "alpha version 2\n");
    publish_game(build, docroot);
    size_t before = server.requests().size();
    r = run_launcher(game, {});
    EXPECT_EQ(r.output, one_file);
    EXPECT_EQ(read_file(game + "/data/a.dat"), "alpha version 2\n");
    EXPECT_EQ(requests_since(before, 2),
              std::vector<std::string>({"GET /vellmora/update_list.gz HTTP/1.1",
                                        by_hash_request(sha256_hex("alpha version 2\n"))}));
}

/* An object whose bytes are not the record's fails the file as a download
 * that differs from its record does, in each of the three attempts, and the
 * name (which holds the right bytes) is never asked for: only a 404 at the
 * object means a server without objects. */
TEST_F(ByHashE2E, ObjectWithWrongBytesIsRefusedLikeAnyFile) {
    const std::string object = object_of("alpha version 1\n");
    ASSERT_EQ(unlink(object.c_str()), 0); /* the name keeps its bytes */
    write_file(object, "alpha version 0\n");
    ASSERT_TRUE(server.start_nginx(docroot, work.file("server"))) << server.error;
    launcher_run r = run_launcher(game, {});
    const char refused[] = "Unable to update file 'data/a.dat' - download failed.\n";
    EXPECT_EQ(r.output, std::string("3 files to update.\n") + refused +
                            "2/3 files successfully updated.\n"
                            "Some files not updated.  Trying again, attempt 2 out of 3.\n"
                            "One file to update.\n" +
                            refused +
                            "Some files not updated.  Trying again, attempt 3 out of 3.\n"
                            "One file to update.\n" +
                            refused +
                            "Unable to download updates.  Please try again later.\n"
                            "\n"
                            "Press return to exit.\n")
        << r.errors;
    EXPECT_FALSE(file_exists(game + "/data/a.dat"));
    EXPECT_EQ(installed_manifest(game).count("data/a.dat"), 0u);
    EXPECT_EQ(read_file(game + "/data/pack.bin"), pack);
    std::vector<std::string> seen = requests_since(0, 1);
    EXPECT_EQ(
        std::count(seen.begin(), seen.end(), by_hash_request(sha256_hex("alpha version 1\n"))), 3);
    EXPECT_EQ(std::count(seen.begin(), seen.end(), "GET /vellmora/data/a.dat HTTP/1.1"), 0);
}

/* A transfer of an object cut by the server is resumed from the bytes kept,
 * with ranges of the same object, attempt after attempt. */
TEST_F(ByHashE2E, CutTransferOfAnObjectIsResumedFromIt) {
    ASSERT_TRUE(server.start_scripted(docroot, work.file("server"))) << server.error;
    const std::string target = "/vellmora/by-hash/" + sha256_hex(pack);
    server.set_rules(target + " cut-at-5242880\n");
    launcher_run r = run_launcher(game, {"-v"});
    for (const char *line : {"File 'data/pack.bin': 0 bytes reused, 5242880 bytes fetched.\n",
                             "File 'data/pack.bin': 5242880 bytes reused, 5242880 bytes fetched.\n",
                             "File 'data/pack.bin': 10485760 bytes reused, 2097152 bytes "
                             "fetched.\n",
                             "1/1 files successfully updated.\n"})
        EXPECT_NE(r.output.find(line), std::string::npos) << line << r.output;
    /* The player is told of the name, never of the object. */
    EXPECT_EQ(r.output.find("by-hash"), std::string::npos) << r.output;
    EXPECT_EQ(read_file(game + "/data/pack.bin"), pack);
    EXPECT_EQ(installed_manifest(game), records_of_text(published_list(docroot)));
    std::vector<std::string> seen = server.requests();
    EXPECT_EQ(std::count(seen.begin(), seen.end(), "GET " + target + " HTTP/1.1"), 3);
    EXPECT_EQ(std::count(seen.begin(), seen.end(), "GET /vellmora/data/pack.bin HTTP/1.1"), 0);
}

/* The next version of a large file is put together from the installed one
 * and ranges of its new object, as its object's block index says. */
TEST_F(ByHashE2E, BlockIndexOfAnObjectLetsTheNextVersionFetchOnlyWhatChanged) {
    ASSERT_TRUE(server.start_nginx(docroot, work.file("server"))) << server.error;
    ASSERT_EQ(run_launcher(game, {}).status, 0);
    ASSERT_EQ(read_file(game + "/data/pack.bin"), pack);

    std::string v2 = pack.substr(0, 4096) + random_bytes(100 * 1024, 32) + pack.substr(4096);
    v2.replace(8 << 20, 100 * 1024, random_bytes(100 * 1024, 33));
    make_game_build(build, "v1", {{"data/pack.bin", v2}});
    publish_game(build, docroot);
    ASSERT_TRUE(file_exists(object_of(v2) + ".vellmora-blocks"));
    size_t before = server.requests().size();
    launcher_run r = run_launcher(game, {"-v"});
    EXPECT_EQ(read_file(game + "/data/pack.bin"), v2) << r.output;
    EXPECT_EQ(installed_manifest(game), records_of_text(published_list(docroot)));
    long long reused = 0, fetched = 0;
    counts_of(r.output, "data/pack.bin", &reused, &fetched);
    EXPECT_GE(reused + fetched, (long long)v2.size());
    EXPECT_LT(fetched, 200 * 1024 + 4 * 64 * 1024 + 8 * 1024) << r.output;
    std::vector<std::string> seen = requests_since(before, 3);
    const std::string object = "/vellmora/by-hash/" + sha256_hex(v2);
    EXPECT_EQ(std::count(seen.begin(), seen.end(), "GET " + object + ".vellmora-blocks HTTP/1.1"),
              1);
    EXPECT_GE(std::count(seen.begin(), seen.end(), "GET " + object + " HTTP/1.1"), 2)
        << "the changed ranges";
    for (const std::string &request : seen)
        EXPECT_EQ(request.find("/vellmora/data/"), std::string::npos) << request;
}

} // namespace
