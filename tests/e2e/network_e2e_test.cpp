/*
 * End-to-end tests of the launcher on the network's terms: kept-alive
 * connections against nginx, an https update server (nginx with a
 * certificate from the tests' CA, which only the TLS test launcher trusts),
 * certificates that must be refused, and a server stopped with SIGSTOP. The
 * installed game must start whenever the update cannot be fetched.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <set>
#include <sstream>

#include "tests/e2e/e2e_harness.h"
#include "transfer/fetch_window.h"

namespace {

const char press_return_to_start[] =
    "Sorry, unable to contact server for updates.  Vellmora will try\n"
    "to update again next time you run it.\n"
    "\n"
    "Press return to start the game.\n";

/* Twenty small files and two larger ones, so a run makes many requests. */
std::map<std::string, std::string> game_data(const std::string &version) {
    std::map<std::string, std::string> data;
    for (int i = 0; i < 20; i++)
        data["data/small" + std::to_string(i) + ".dat"] =
            "file " + std::to_string(i) + " of " + version + "\n";
    data["data/large1.dat"] = std::string(300000, 'L') + version;
    data["data/large2.dat"] = std::string(700000, 'M') + version;
    return data;
}

class NetworkE2E : public e2e_game_test {
  protected:
    void SetUp() override {
        make_game_build(build, "v1", game_data("v1"));
        publish_game(build, docroot);
        make_fresh_game_dir(game);
        write_file(work.file("server/.keep"), "");
    }

    /* Lines of nginx's connections.log once it holds at least n of them. */
    std::vector<std::string> connection_lines(size_t n) {
        std::vector<std::string> lines;
        for (int i = 0; i < 100; i++) {
            lines.clear();
            std::istringstream in(read_file(work.file("server/connections.log")));
            for (std::string line; std::getline(in, line);)
                lines.push_back(line);
            if (lines.size() >= n)
                break;
            usleep(20000);
        }
        return lines;
    }

    static std::set<std::string> connections_of(const std::vector<std::string> &lines) {
        std::set<std::string> seen;
        for (const std::string &l : lines)
            seen.insert(l.substr(0, l.find(' ')));
        return seen;
    }

    void expect_version(const std::string &version) {
        for (const auto &f : game_data(version))
            EXPECT_EQ(read_file(game + "/" + f.first), f.second) << f.first;
    }
};

/* A publisher's nginx keeps connections open: the whole update, list and
 * 23 files (at their by-hash objects), goes over the few connections of the
 * run's request window, each reused, never one per request. */
TEST_F(NetworkE2E, UpdateOverPlainHttpReusesAFewConnections) {
    ASSERT_TRUE(server.start_nginx(docroot, work.file("server"))) << server.error;
    launcher_run r = run_launcher(game, {});
    EXPECT_EQ(r.output, "23 files to update.\n23/23 files successfully updated.\n"
                        "Vellmora v1 started.\n")
        << r.errors;
    expect_version("v1");
    std::vector<std::string> lines = connection_lines(24);
    ASSERT_EQ(lines.size(), 24u);
    EXPECT_LE(connections_of(lines).size(), size_t(KVU_FETCH_WINDOW_CAP))
        << read_file(work.file("server/connections.log"));
}

/* A server that falls silent in the middle of every file (the process
 * stopped mid-install, as players meet it): each silent request costs at most
 * what is left of the run's allowance of silent waiting (40 s for this
 * launcher), and once it is spent the remaining files, the next attempt and
 * its list fail at once. The run ends, the silences it reports add up to the
 * allowance, and the installed game starts, untouched. */
TEST_F(NetworkE2E, ServerSilentInEveryFileEndsTheRunAndKeepsTheGame) {
    /* Rules, faults and counts by name: a server published before by-hash objects. */
    remove_by_hash_objects(docroot);
    ASSERT_TRUE(server.start_scripted(docroot, work.file("server"))) << server.error;
    ASSERT_NE(run_launcher(game, {}).output.find("Vellmora v1 started."), std::string::npos);
    make_game_build(build, "v2", game_data("v2"));
    publish_game(build, docroot);
    remove_by_hash_objects(docroot);
    std::string rules = "/vellmora/vellmora.exe stall\n";
    for (const auto &f : game_data("v2"))
        rules += "/vellmora/" + f.first + " stall\n";
    server.set_rules(rules);
    size_t before = server.requests().size();
    launcher_run r = run_launcher(game, {"-v"}, "\n\n\n", {}, 120);
    EXPECT_NE(r.status, -1) << "the run did not end within 120 s:\n" << r.output;
    /* The silences it reports add up to the allowance, not one per file. */
    long silent_ms = 0;
    const std::string said = "the server sent nothing for ";
    for (size_t at = r.output.find(said); at != std::string::npos; at = r.output.find(said, at + 1))
        silent_ms += atol(r.output.c_str() + at + said.size());
    EXPECT_GE(silent_ms, 35000) << r.output;
    EXPECT_LE(silent_ms, 40000 + 1000) << r.output;
    EXPECT_NE(r.output.find("the run's time for silent servers is used up."), std::string::npos);
    EXPECT_NE(r.output.find("Vellmora v1 started."), std::string::npos) << r.output;
    expect_version("v1");
    /* The files asked for before the allowance was spent (the one under way
     * and those in the window of requests sent ahead, which starts at
     * KVU_FETCH_WINDOW_START, and the one retry of a silent request on a
     * fresh connection) fell silent; none of the others was even requested. */
    std::vector<std::string> requests = server.requests();
    size_t file_requests = 0;
    for (size_t i = before; i < requests.size(); i++)
        file_requests += requests[i].find("/vellmora/data/") != std::string::npos ||
                         requests[i].find("/vellmora/vellmora.exe") != std::string::npos;
    EXPECT_GE(file_requests, 1u);
    EXPECT_LE(file_requests, size_t(KVU_FETCH_WINDOW_START) + 1);
}

#ifdef VELLMORA_E2E_TLS_LAUNCHER

const std::string tls_dir = VELLMORA_E2E_TLS_DIR;

/* A certificate for subject_alt_name issued by the tests' CA, valid for days
 * (-1: expired a day before it was issued); its base path (.pem, .key). */
std::string issue_certificate(const std::string &dir, const std::string &subject_alt_name,
                              int days) {
    std::string base = dir + "/issued";
    std::string ext = dir + "/issued.ext";
    write_file(ext, "subjectAltName=" + subject_alt_name + "\n");
    std::string command =
        "openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj "
        "/CN=issued -keyout '" +
        base + ".key' -out '" + base + ".csr' >/dev/null 2>&1 && openssl x509 -req -days " +
        std::to_string(days) + " -in '" + base + ".csr' -CA '" + tls_dir + "/ca.pem' -CAkey '" +
        tls_dir + "/ca.key' -CAcreateserial -CAserial '" + dir + "/issued.srl' -extfile '" + ext +
        "' -out '" + base + ".pem' >/dev/null 2>&1";
    EXPECT_EQ(system(command.c_str()), 0) << command;
    return base;
}

TEST_F(NetworkE2E, HttpsUpdateVerifiesTheServerAndResumesItsSession) {
    ASSERT_TRUE(server.start_nginx(docroot, work.file("server"), tls_dir + "/localhost.pem",
                                   tls_dir + "/localhost.key"))
        << server.error;
    launcher_run r = run_launcher_program(VELLMORA_E2E_TLS_LAUNCHER, game, {});
    EXPECT_EQ(r.output, "23 files to update.\n23/23 files successfully updated.\n"
                        "Vellmora v1 started.\n")
        << r.errors;
    expect_version("v1");
    std::vector<std::string> lines = connection_lines(24);
    ASSERT_EQ(lines.size(), 24u);
    EXPECT_LE(connections_of(lines).size(), size_t(KVU_FETCH_WINDOW_CAP))
        << read_file(work.file("server/connections.log"));

    /* The next version, with the server closing every connection after each
     * answer: each later connection of the run resumes the first's session. */
    server.stop();
    write_file(work.file("server/connections.log"), "");
    server.nginx_http_extra = "  keepalive_timeout 0;\n";
    make_game_build(build, "v2", game_data("v2"));
    publish_game(build, docroot);
    ASSERT_TRUE(server.start_nginx(docroot, work.file("server"), tls_dir + "/localhost.pem",
                                   tls_dir + "/localhost.key"))
        << server.error;
    r = run_launcher_program(VELLMORA_E2E_TLS_LAUNCHER, game, {"-v"});
    EXPECT_NE(r.output.find("23/23 files successfully updated."), std::string::npos) << r.output;
    expect_version("v2");
    lines = connection_lines(24);
    ASSERT_EQ(lines.size(), 24u);
    size_t resumed = 0;
    for (const std::string &l : lines)
        resumed += l.find(" r ") != std::string::npos;
    /* The first connection makes the session; every later one may resume it. */
    EXPECT_EQ(resumed + 1, connections_of(lines).size())
        << read_file(work.file("server/connections.log"));
}

/* A server whose certificate must be refused: the fetch fails with the
 * reason, the installed game is left as it is and starts. */
TEST_F(NetworkE2E, RefusedCertificateKeepsTheInstalledGame) {
    ASSERT_TRUE(server.start_nginx(docroot, work.file("server"), tls_dir + "/localhost.pem",
                                   tls_dir + "/localhost.key"))
        << server.error;
    ASSERT_NE(run_launcher_program(VELLMORA_E2E_TLS_LAUNCHER, game, {})
                  .output.find("Vellmora v1 started."),
              std::string::npos);
    server.stop();
    make_game_build(build, "v2", game_data("v2"));
    publish_game(build, docroot);
    const struct {
        const char *what;
        const char *subject_alt_name;
        int days;
        const char *reason;
    } cases[] = {
        {"expired", "DNS:localhost", -1, "certificate has expired"},
        {"another host", "DNS:other.example", 30, "hostname mismatch"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::string cert = issue_certificate(work.path, c.subject_alt_name, c.days);
        ASSERT_TRUE(server.start_nginx(docroot, work.file("server"), cert + ".pem", cert + ".key"))
            << server.error;
        launcher_run r = run_launcher_program(VELLMORA_E2E_TLS_LAUNCHER, game, {});
        server.stop();
        /* Said once: the early connection of the start is silent about its own failure. */
        const std::string refused = std::string("Error in qerl_tcp_socket::ssl_retry_connect(), "
                                                "the server's certificate was refused: ") +
                                    c.reason + ".";
        size_t at = r.output.find(refused);
        EXPECT_NE(at, std::string::npos) << r.output;
        EXPECT_EQ(r.output.find(refused, at + 1), std::string::npos) << r.output;
        EXPECT_NE(r.output.find(press_return_to_start), std::string::npos) << r.output;
        EXPECT_NE(r.output.find("Vellmora v1 started."), std::string::npos) << r.output;
        expect_version("v1");
    }
}

/* A server that accepts connections and then answers nothing (stopped with
 * SIGSTOP, so the kernel still completes TCP connects): the run ends within
 * the launcher's allowance of silent waiting (8 s for this test launcher;
 * the test only asserts that it ends within 60 s) and starts the installed
 * game. */
TEST_F(NetworkE2E, StoppedServerEndsTheRunAndTheInstalledGameStarts) {
    ASSERT_TRUE(server.start_nginx(docroot, work.file("server"), tls_dir + "/localhost.pem",
                                   tls_dir + "/localhost.key"))
        << server.error;
    ASSERT_NE(run_launcher_program(VELLMORA_E2E_TLS_LAUNCHER, game, {})
                  .output.find("Vellmora v1 started."),
              std::string::npos);
    make_game_build(build, "v2", game_data("v2"));
    publish_game(build, docroot);
    ASSERT_EQ(kill(server.pid, SIGSTOP), 0);
    launcher_run r = run_launcher_program(VELLMORA_E2E_TLS_LAUNCHER, game, {"-v"}, "\n\n\n", 60);
    kill(server.pid, SIGCONT);
    EXPECT_NE(r.status, -1) << "the run did not end within 60 s:\n" << r.output;
    EXPECT_NE(r.output.find(press_return_to_start), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("Vellmora v1 started."), std::string::npos) << r.output;
    expect_version("v1");
}

#endif

} // namespace
