/*
 * The launcher executable killed with SIGKILL at random moments while a large
 * file streams in from e2e_server.py (sent slowly so the moments fall inside
 * the transfer), and a transfer cut by the server: after every kill the
 * installation is consistent (the manifest records only files that are
 * whole) and the partial left in tmp/ is a prefix of the file it names, so
 * the next run asks only for the rest.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <random>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/common/test_util.h"
#include "tests/e2e/e2e_harness.h"

namespace {

class ResumeE2E : public e2e_game_test {
  protected:
    std::string pack = random_bytes(12 * 1024 * 1024, 7);

    void SetUp() override {
        make_game_build(build, "v1", {{"data/pack.bin", pack}, {"readme.txt", "read me\n"}});
        publish_game(build, docroot);
        make_fresh_game_dir(game);
        write_file(work.file("server/.keep"), "");
        ASSERT_TRUE(server.start_scripted(docroot, work.file("server"))) << server.error;
    }

    /* The bytes of the partial kept for data/pack.bin; "" when there is none. */
    std::string kept_pack() const {
        for (int k = 0; k < 4; k++) {
            std::string state = read_file(game + "/tmp/partial-" + std::to_string(k) + ".state");
            if (state.find(" data/pack.bin\n") == std::string::npos)
                continue;
            std::string data =
                game + "/tmp/partial-" + std::to_string(k) + "-" + state.substr(17, 1) + ".part";
            return file_exists(data) ? read_file(data) : "";
        }
        return "";
    }

    /* What the manifest records lies on disk whole; the partial is a prefix. */
    void expect_consistent() {
        std::map<std::string, std::string> manifest = installed_manifest(game);
        std::map<std::string, std::string> published = records_of_text(published_list(docroot));
        EXPECT_EQ(manifest.count("<unreadable>"), 0u);
        for (const auto &entry : manifest) {
            EXPECT_EQ(published.at(entry.first), entry.second) << entry.first;
            EXPECT_EQ(read_file(game + "/" + entry.first), read_file(build + "/" + entry.first))
                << entry.first;
        }
        std::string kept = kept_pack();
        EXPECT_LE(kept.size(), pack.size());
        EXPECT_TRUE(pack.compare(0, kept.size(), kept) == 0) << "the partial is the file's start";
    }
};

TEST_F(ResumeE2E, KilledAtRandomMomentsLeavesAConsistentGameAndAUsablePartial) {
    server.set_rules("/vellmora/data/pack.bin slow\n");
    std::random_device seed_source;
    uint32_t seed = seed_source();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 g(seed);
    /* The slow transfer of the whole file takes about 2 s. */
    std::uniform_int_distribution<int> moment_ms(0, 1500);
    for (int round = 0; round < 5; round++) {
        int ms = moment_ms(g);
        SCOPED_TRACE("killed after " + std::to_string(ms) + " ms");
        pid_t pid = start_launcher(game, work.file("killed.out"));
        usleep(useconds_t(ms) * 1000);
        kill(pid, SIGKILL);
        wait_for(pid, 10);
        expect_consistent();
    }
    size_t kept = kept_pack().size();
    server.set_rules("");
    launcher_run r = run_launcher(game, {"-v"});
    EXPECT_NE(r.output.find("Vellmora v1 started.\n"), std::string::npos) << r.output;
    EXPECT_EQ(read_file(game + "/data/pack.bin"), pack);
    EXPECT_EQ(installed_manifest(game), records_of_text(published_list(docroot)));
    EXPECT_EQ(kept_pack(), "");
    if (kept > 0) {
        EXPECT_NE(r.output.find("File 'data/pack.bin': " + std::to_string(kept) +
                                " bytes reused, " + std::to_string(pack.size() - kept) +
                                " bytes fetched.\n"),
                  std::string::npos)
            << "the kept partial is resumed";
    }
}

TEST_F(ResumeE2E, TransferCutByTheServerIsResumedByTheNextAttempt) {
    /* Rules, faults and counts by name: a server published before by-hash objects. */
    remove_by_hash_objects(docroot);
    /* Every answer for the pack stops after 5 MiB: the first attempt keeps
     * 5 MiB, the second gets 5 MiB more, the third the last 2 MiB. */
    server.set_rules("/vellmora/data/pack.bin cut-at-5242880\n");
    launcher_run r = run_launcher(game, {"-v"});
    EXPECT_NE(r.output.find("File 'data/pack.bin': 0 bytes reused, 5242880 bytes fetched.\n"),
              std::string::npos)
        << r.output;
    EXPECT_NE(r.output.find("File 'data/pack.bin': 5242880 bytes reused, 5242880 bytes fetched.\n"),
              std::string::npos);
    EXPECT_NE(r.output.find("File 'data/pack.bin': 10485760 bytes reused, 2097152 bytes "
                            "fetched.\n"),
              std::string::npos);
    EXPECT_NE(r.output.find("1/1 files successfully updated.\n"), std::string::npos);
    EXPECT_EQ(read_file(game + "/data/pack.bin"), pack);
    EXPECT_EQ(installed_manifest(game), records_of_text(published_list(docroot)));
    EXPECT_EQ(kept_pack(), "");
}

TEST_F(ResumeE2E, PublishedBlockIndexLetsTheNextVersionFetchOnlyWhatChanged) {
    server.stop();
    ASSERT_TRUE(server.start_nginx(docroot, work.file("server"))) << server.error;
    launcher_run first = run_launcher(game, {});
    ASSERT_EQ(read_file(game + "/data/pack.bin"), pack) << first.output;

    /* Version 2: 100 KiB changed in place and 100 KiB inserted near the start. */
    std::string v2 = pack.substr(0, 4096) + random_bytes(100 * 1024, 8) + pack.substr(4096);
    v2.replace(8 << 20, 100 * 1024, random_bytes(100 * 1024, 9));
    make_game_build(build, "v2", {{"data/pack.bin", v2}, {"readme.txt", "read me\n"}});
    publish_game(build, docroot);
    ASSERT_TRUE(file_exists(docroot + "/vellmora/data/pack.bin.vellmora-blocks"));
    launcher_run r = run_launcher(game, {"-v"});
    EXPECT_EQ(read_file(game + "/data/pack.bin"), v2) << r.output;
    EXPECT_EQ(installed_manifest(game), records_of_text(published_list(docroot)));
    size_t at = r.output.find("File 'data/pack.bin': ");
    ASSERT_NE(at, std::string::npos) << r.output;
    long long reused = 0, fetched = 0;
    ASSERT_EQ(sscanf(r.output.c_str() + at, "File 'data/pack.bin': %lld bytes reused, %lld bytes",
                     &reused, &fetched),
              2);
    EXPECT_EQ(size_t(reused + fetched) >= v2.size(), true);
    /* The two changes, the blocks they touch and the index. */
    EXPECT_LT(fetched, 200 * 1024 + 4 * 64 * 1024 + 8 * 1024) << r.output;
    EXPECT_EQ(kept_pack(), "");
}

} // namespace
